/*
 * telhid — USB desk telephones for Linux applications.
 *
 * The library finds the telephones (at start and on hot-plug), opens them and
 * turns what they report into one-line JSON event texts, handed to a callback
 * and/or written to a TCP connection that the library opens to a local
 * listener. Commands are named by the texts of the library's message table
 * (see load_string_list) or by their ASCII identifiers (set_language(2)) and
 * are written to one telephone or to all of them.
 *
 * Event text
 *   One JSON object on one line without blanks, followed by exactly one line
 *   feed, which is part of the text and counted in its length. Members appear
 *   in byte order of their names: "dev" (the telephone's number, an integer
 *   given when it was found, from 1 on), "event" (the event's name in the
 *   current language), and depending on the event "number", "time" and
 *   "value". UTF-8 is copied unescaped. Examples:
 *     {"dev":1,"event":"Phone attached","value":"0"}
 *     {"dev":1,"event":"电话按键","value":"1"}
 *     {"dev":1,"event":"来电","number":"88123456","time":"5-12 9:30"}
 *   A telephone is announced with "Phone attached" ("电话机插入 " in
 *   language 0, with its final space) once it has answered its version query
 *   (or 18 s after it was found); its events before that are not delivered.
 *   On unplugging, an announced telephone gives "Phone removed".
 *
 * Threads
 *   Unless stated otherwise, a function may be called from any application
 *   thread. The start and stop functions must not run concurrently with each
 *   other. Called from inside the event callback, or from any thread of the
 *   library, the start functions, hid_server_stop and hid_remount_dev do
 *   nothing (see hid_event_cb); hid_send_cmd may be called there.
 */
#ifndef TELHID_H
#define TELHID_H

/* TELHID_VERSION_MAJOR, TELHID_VERSION_MINOR and TELHID_VERSION_PATCH: the
 * version of the package this header came with (the one pkg-config and
 * find_package(telhid) report), for compile-time checks such as
 *   #if TELHID_VERSION_MAJOR == 1 && TELHID_VERSION_MINOR >= 1
 * hid_server_version() tells which library is loaded at run time. */
#include "telhid_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TELHID_API __attribute__((visibility("default")))

/* Result codes. get_error_string() gives their texts. A result >= 0 is
 * success: hid_send_cmd() returns the number of command bytes written, other
 * functions a count or 0. Negative results are failures. Every name has a
 * TELHID_-prefixed alias of the same value; new code should use those. */
enum telhid_error {
    SUCCESS = 0,
    ERR_FAIL = -1,            /* start failed; library not started or stopped */
    ERR_BUFF_NOT_ENOUGH = -2, /* the encoded command does not fit */
    ERR_OVERFLOW = -3,        /* reserved */
    ERR_PERMISSION = -4,      /* reserved */
    ERR_UNKOWN_CMD = -5,      /* the command name is not a known command */
    ERR_WRONG_PARAM = -6,     /* the command's parameter text is missing or malformed */
    ERR_DEVICE = -8,          /* no attached telephone has that number, or it refused the write */

    TELHID_SUCCESS = SUCCESS,
    TELHID_ERR_FAIL = ERR_FAIL,
    TELHID_ERR_BUFF_NOT_ENOUGH = ERR_BUFF_NOT_ENOUGH,
    TELHID_ERR_OVERFLOW = ERR_OVERFLOW,
    TELHID_ERR_PERMISSION = ERR_PERMISSION,
    TELHID_ERR_UNKNOWN_CMD = ERR_UNKOWN_CMD,
    TELHID_ERR_UNKOWN_CMD = ERR_UNKOWN_CMD, /* the spelling of the unprefixed name */
    TELHID_ERR_WRONG_PARAM = ERR_WRONG_PARAM,
    TELHID_ERR_DEVICE = ERR_DEVICE
};

/*
 * Event callback.
 *   user:   the pointer given to hid_server_start.
 *   text:   the event text, zero-terminated; it ends in a line feed. It
 *           belongs to the library and is valid only during the call: copy
 *           it to keep it.
 *   length: the text's length in bytes, line feed included.
 * The result is ignored.
 *
 * Called on whichever thread produced the event: a telephone's reader thread
 * (its reports), the library's timer thread or a reader thread (the
 * "Phone attached" announcement), the library's scan thread ("Phone
 * removed"), and the caller's own thread inside hid_remount_dev(). Calls are
 * not serialised: the callback must be thread-safe and return promptly, as
 * the telephone's further reports wait meanwhile.
 * It may call hid_send_cmd, for example to answer an event with a command;
 * the call blocks that thread while the reports are paced out. It cannot
 * start, stop or remount: hid_server_start, hid_server_start_tcp and
 * hid_remount_dev called from inside the callback (or from any other thread
 * of the library) return ERR_FAIL (-1), and hid_server_stop returns at once;
 * none of them changes anything. Stop the library from an application
 * thread.
 */
typedef int (*hid_event_cb)(void* user, const char* text, int length);

/*
 * Starts the library with event delivery to a callback only.
 * While the library has a telephone open, no other process's library opens
 * it: each holds an exclusive flock() on the telephone's hidraw node, opened
 * close-on-exec (children the application starts never keep it). A
 * telephone held by another process is not opened or announced; the library
 * logs that once (level 3, with the holder's pid where the system tells) and
 * takes the telephone within about 2 s of its release. A node this user may
 * not open (EACCES) is logged once as well, without 10 s of retries; both
 * are tried again at every scan. See docs/api.md.
 * Returns 0, or ERR_FAIL (-1) when callback is null, when the library is
 * already running (nothing is changed then, the callback included), when
 * called from inside the event callback (nothing is changed), or when its
 * threads cannot be created.
 */
TELHID_API int hid_server_start(hid_event_cb callback, void* user);

/*
 * Starts the library; when port > 0, events (except the "Phone attached"
 * announcement of a newly found telephone) are also written, one line per
 * event, to a TCP connection that the library opens to host:port (host is a
 * dotted IPv4 address; null means "127.0.0.1"). The application must be
 * listening before the call; the connection is never read and not
 * re-established. A peer that goes away does not stop delivery to the
 * callback and raises no SIGPIPE. A peer that does not keep up never holds
 * up the library: the lines that do not fit into the connection's buffers
 * are dropped (their number is logged, at most once a second), while the
 * callback still receives every event; the lines that are written are
 * always whole.
 * Returns 0; ERR_FAIL (-1) when the library is already running or when
 * called from inside the event callback (nothing is changed), when neither
 * a callback was set by an earlier hid_server_start nor the connection could
 * be made, or when its threads cannot be created.
 * When the connection fails but a callback is set, it returns 0 and events
 * go to the callback only.
 */
TELHID_API int hid_server_start_tcp(int port, const char* host);

/*
 * Stops the library: closes every telephone, ends its threads and the TCP
 * connection. No callback runs after it returns. Calling it when the library
 * is not running (before any start, or twice) does nothing. Called from
 * inside the event callback (or from any thread of the library) it does
 * nothing either and returns at once. A telephone that is still being
 * opened (a node that does not open yet is tried for up to 10 s) is given
 * up at once; the next start finds it again. The library may be started
 * again; telephones then get new numbers.
 */
TELHID_API void hid_server_stop(void);

/*
 * Sends command `name` (its text in language 0 or 1, or its ASCII
 * identifier, whatever the current language) with parameter text `param`
 * (may be null) to telephone
 * number `device`, or to every telephone when `device` is -1. Blocks while
 * the command's reports are paced out to the telephones (an SSS1629
 * telephone takes 32 ms per 3 command bytes); concurrent commands to one
 * telephone are written one after the other, never interleaved.
 * Returns the result of the last addressed telephone's write: >= 0 is
 * success, the number of command bytes written; 0 also when device is -1 and
 * no telephone is attached. Failures: ERR_FAIL (-1) when the library is not
 * running (never started, or stopped); ERR_UNKOWN_CMD (-5), ERR_WRONG_PARAM
 * (-6) or ERR_BUFF_NOT_ENOUGH (-2) when the command cannot be encoded;
 * ERR_DEVICE (-8) when no attached telephone has that number (the numbers of
 * removed telephones are never reused) or a telephone refused the write.
 * Nothing is written in the first two cases. May be called from inside the
 * event callback.
 */
TELHID_API int hid_send_cmd(const char* name, const char* param, int device);

/* Reserved. Returns 0, or ERR_FAIL (-1) when the library was never started;
 * never touches buffer. */
TELHID_API int hid_get_status(char* buffer, int size);

/*
 * Announces every attached telephone again: each announced telephone gives
 * a "Phone attached" event (without "value") on both channels, delivered on
 * the calling thread before this returns; telephones still being set up give
 * none. Returns the number of telephones attached (announced or not), or
 * ERR_FAIL (-1) when the library was never started or when called from
 * inside the event callback (then nothing is announced).
 */
TELHID_API int hid_remount_dev(void);

/*
 * Which telephone is which. (Named with the telhid_ prefix: hidapi, which
 * the library uses, has a function hid_get_device_info of its own.)
 * Describes telephone number `device` as one JSON
 * object on one line (no line feed), members in byte order of their names:
 *   "chip"     chip driver: "sss1629", "ht82r83x" or "tl8158" (the TL8258
 *              chip's driver, spelt so since the first release; kept);
 *              "hid-telephony" for a standard USB HID telephony device,
 *              which the library takes only with HID_TELEPHONY=1 in
 *              $HOME/.config/.vexconfig
 *   "dev"      the device number, as in the event texts
 *   "devpath"  sysfs path of its hidraw node below /sys ("" when unknown)
 *   "hidraw"   its hidraw node, e.g. "/dev/hidraw3"
 *   "pid", "vid"  USB product and vendor id, four lower-case hex digits
 *   "product", "serial"  the USB product string and serial number (UTF-8)
 *   "sound"    the ALSA card of the same USB device, or null when it has
 *              none: {"card":N,"device":"plughw:CARD=<id>,DEV=0","id":"<id>"};
 *              "device" is what telsnd takes as its device
 *   "state"    "mounting" (found, not yet announced) or "online"
 * Example:
 *   {"chip":"sss1629","dev":1,"devpath":"/devices/.../hidraw/hidraw3",
 *    "hidraw":"/dev/hidraw3","pid":"1685","product":"USB Phone",
 *    "serial":"A1B2","sound":{"card":2,"device":"plughw:CARD=Phone,DEV=0",
 *    "id":"Phone"},"state":"online","vid":"0c76"}
 * Copies the text with its terminating zero into json when it fits in size
 * bytes; otherwise json (when not null and size > 0) gets an empty text.
 * Returns the text's length without the zero: a result >= size means the
 * buffer was too small and says how much is needed (result + 1 bytes).
 * Failures: ERR_FAIL (-1) when the library is not running, ERR_DEVICE (-8)
 * when no telephone has that number. Any application thread.
 */
TELHID_API int telhid_get_device_info(int device, char* json, int size);

/*
 * All telephones found and not removed, as {"devices":[...]} with one
 * object as above per telephone, by device number. Buffer and results as
 * telhid_get_device_info ({"devices":[]} when there are none).
 */
TELHID_API int telhid_list_devices(char* json, int size);

/*
 * Lists the names of all commands (name null or "command") or all events
 * ("event") in the current language (the identifiers in language 2; the
 * meaning of each is in docs/reference.md) as the JSON text {"command":[...]} or
 * {"event":[...]}, followed by a line feed. When out is not null, copies it
 * like strncpy(out, text, size): a text of size bytes or more is cut and not
 * zero-terminated. A negative size is treated as 0. reserved is ignored.
 * Returns the full length of the text in bytes, or 0 for any other name.
 * Works before a start.
 */
TELHID_API int load_string_list(const char* name, char* out, int size, void* reserved);

/* Returns the library version text "1.1.0.6x": the package version
 * (TELHID_VERSION_*) followed by the library's build mark. Any time, any
 * thread. */
TELHID_API const char* hid_server_version(void);

/* Returns the text of result code `code` (or of its negative) in the current
 * language, or null for a number that is no result code. Any time. A
 * positive result of hid_send_cmd is a byte count, not an error: its text
 * here is only that of the code with the same magnitude. */
TELHID_API const char* get_error_string(int code);

/*
 * Selects the language of every text produced afterwards: 0 Chinese,
 * 1 English, 2 stable ASCII identifiers (lower case, words joined by "_",
 * e.g. "handset_up", "key", "incoming_call", "phone_attached"; the names an
 * application should match on, as they never change) — for event names and
 * values, name lists and error texts. Any other value is refused and leaves
 * the language as it was. Returns the language index that was set before
 * the call. Any time; texts being built meanwhile may use either.
 */
TELHID_API int set_language(int language);

/*
 * Resets the USB device vendor:product through libusb (detaching its kernel
 * driver from interface 0 first). Reports progress and failures on standard
 * output; needs the permission to open the USB device.
 */
TELHID_API void reset_device(int vendor, int product);

/*
 * The library's log
 *
 * The library writes diagnostic lines: leveled lines
 *   "[LEVEL] hh:mm:ss.mmm function:line:\t message"
 * with levels 1 PANIC, 2 FAULT, 3 ERROR, 4 WARNING, 5 INFO, 6 TRACE, 7 LOG,
 * 8 DEBUG, and progress texts without a header (byte dumps of the reports,
 * the device listing of each scan, the echo "cmd:[NAME]" of each command).
 * By default they go to standard output (the few that report a failed system
 * call, to standard error), leveled lines up to level 6, progress texts
 * always. Nothing changes that default unless the application calls one of
 * these functions or sets LOGLEVEL in $HOME/.config/.vexconfig.
 */

/*
 * Sets the threshold: from now on only lines of this level or below are
 * written, progress texts included (each counts as 5 or 6; failures as 3).
 * 0 or a negative level silences the log. The key LOGLEVEL in
 * $HOME/.config/.vexconfig ("LOGLEVEL = 3") does the same at each start.
 * Returns the threshold that was set before (6 until changed). Any time, any
 * thread, before a start too.
 */
TELHID_API int telhid_set_log_level(int level);

/*
 * Log handler.
 *   user:  the pointer given to telhid_set_log_handler.
 *   level: the line's level (1-8).
 *   line:  one write of the library, zero-terminated, exactly the bytes it
 *          would have written otherwise: normally one line ending in a line
 *          feed (a scan's device listing is one text of several lines; the
 *          open progress of a telephone comes in fragments). Valid only
 *          during the call.
 * Runs on whichever thread logs: the application's own thread inside a
 * library call, a telephone's reader thread, the timer thread, the hot-plug
 * or the scan thread. Calls are serialised (one at a time, in order). It
 * must return promptly and must not call any function of this library; a
 * line it would cause the library to write is dropped.
 */
typedef void (*telhid_log_handler)(void* user, int level, const char* line);

/*
 * Sends every line the library writes after this call to handler instead
 * of standard output and standard error (the threshold still applies);
 * null restores them. When it returns, the previous handler is not running
 * and is not called again. Any time, any thread, before a start too, but not
 * from inside the handler.
 */
TELHID_API void telhid_set_log_handler(telhid_log_handler handler, void* user);

/*
 * The chip drivers announce themselves at level 6 while the library is
 * loaded, before main() runs. A program that needs even those lines off
 * standard output names a function void fn(void) with
 *     TELHID_BEFORE_LOAD(fn);
 * at file scope of the program (it has no effect in a shared library or in
 * a program that loads the library with dlopen): fn runs before any shared
 * library is initialised, and may call telhid_set_log_level and
 * telhid_set_log_handler (only these two).
 */
#define TELHID_BEFORE_LOAD(fn)                                                                     \
    __attribute__((section(".preinit_array"), used)) static void (*const telhid_before_load_##fn)( \
        void) = fn

/* Driver registered for key (vendor << 16 | product), or null; null before
 * the first start. For diagnostics. */
#ifdef __cplusplus
class CHidDriver;
TELHID_API const CHidDriver* get_driver(unsigned key);
#else
struct CHidDriver;
TELHID_API const struct CHidDriver* get_driver(unsigned key);
#endif

/* Value of BEATHEART in $HOME/.config/.vexconfig (low 8 bits), read at each
 * start; 0 until a file sets it. Kept for the application; the library does
 * not use it. */
TELHID_API extern unsigned char gheckBeatheart;

#ifdef __cplusplus
}
#endif

#endif /* TELHID_H */
