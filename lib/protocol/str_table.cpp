// The bilingual message table. Byte for byte: applications compare these
// texts (trailing spaces included).
#include "protocol/str_table.h"

#include "protocol/str_ascii.h"

// Constant-initialised to 0 (Chinese), so str_text reads a valid language even from static
// constructors. It is atomic because any thread may read it while set_language writes it.
constinit std::atomic<int> g_language{0};

// clang-format off
#define SAME(t) {t, t}

// Each row holds two zero-terminated texts: column 0 Chinese, column 1 English. SAME puts one text
// in both columns. Rows 39, 40, 58 and 59 are {nullptr, nullptr}, and str_exists treats a row with
// a null column 0 as missing. The texts are matched byte for byte by callers, including the
// trailing space of row 136, so any edit changes what applications see.
constinit const char* const m_string_tbl[STR_ROW_COUNT][2] = {
    /*   0 */ {"保留消息字", "Reserved"},
    /*   1 */ {"USB设备插入状态", "USB Plug in"},
    /*   2 */ {"usb设备移出状态", "usb Removed"},
    /*   3 */ {"PC摘机", "PC Calling"},
    /*   4 */ {"PC挂机", "PC "},
    /*   5 */ SAME("手柄摘机"),
    /*   6 */ SAME("手柄挂机"),
    /*   7 */ SAME("免提摘机"),
    /*   8 */ SAME("免提挂机"),
    /*   9 */ SAME("并机摘机"),
    /*  10 */ SAME("并机挂机"),
    /*  11 */ SAME("振铃"),
    /*  12 */ SAME("电话按键"),
    /*  13 */ SAME("电话状态查询"),
    /*  14 */ SAME("来电"),
    /*  15 */ SAME("拨号完成"),
    /*  16 */ SAME("摘机DTMF"),
    /*  17 */ SAME("开始放音"),
    /*  18 */ SAME("放音完成"),
    /*  19 */ SAME("终止放音"),
    /*  20 */ SAME("开始录音"),
    /*  21 */ SAME("停止录音"),
    /*  22 */ SAME("对方忙音"),
    /*  23 */ SAME("音频通道准备就绪"),
    /*  24 */ SAME("未接来电上传"),
    /*  25 */ SAME("已接来电上传"),
    /*  26 */ SAME("拨出号码上传"),
    /*  27 */ SAME("记录上传完成"),
    /*  28 */ SAME("取版本号"),
    /*  29 */ SAME("来电显示单片机重启"),
    /*  30 */ SAME("重拨号码上传"),
    /*  31 */ SAME("电池低电提示"),
    /*  32 */ SAME("网络电话摘机"),
    /*  33 */ SAME("网络电话挂机"),
    /*  34 */ SAME("并机拔号"),
    /*  35 */ SAME("厂家代码信息"),
    /*  36 */ SAME("序列号信息"),
    /*  37 */ SAME("硬件类型信息"),
    /*  38 */ SAME("音量变化消息"),
    /*  39 */ {nullptr, nullptr},
    /*  40 */ {nullptr, nullptr},
    /*  41 */ SAME("IDLE状态"),
    /*  42 */ SAME("USB在线"),
    /*  43 */ SAME("本地录音开始"),
    /*  44 */ SAME("本地录音结束"),
    /*  45 */ SAME("转接"),
    /*  46 */ SAME("本地播放开始"),
    /*  47 */ SAME("本地播放结束"),
    /*  48 */ SAME("留言电话线上播放开始"),
    /*  49 */ SAME("留言电话线上播放结束"),
    /*  50 */ SAME("USB在线2"),
    /*  51 */ SAME("开始特色振铃"),
    /*  52 */ {"VOIP_开始", "VOIP_Start"},
    /*  53 */ {"VOIP_结束", "VOIP_Stop"},
    /*  54 */ SAME("查询电话状态"),
    /*  55 */ SAME("DTMF发送"),
    /*  56 */ SAME("所有记录上传"),
    /*  57 */ SAME("读取版本信息"),
    /*  58 */ {nullptr, nullptr},
    /*  59 */ {nullptr, nullptr},
    /*  60 */ SAME("关闭特色振铃"),
    /*  61 */ SAME("设置话机的时间"),
    /*  62 */ SAME("通话录音开始"),
    /*  63 */ SAME("通话录音结束"),
    /*  64 */ SAME("启动忙音检测"),
    /*  65 */ SAME("写FLASH时间"),
    /*  66 */ SAME("写MERMORY号码"),
    /*  67 */ SAME("读厂家代码"),
    /*  68 */ SAME("写厂家代码"),
    /*  69 */ SAME("读序列号"),
    /*  70 */ SAME("写序列号"),
    /*  71 */ SAME("读取硬件类型"),
    /*  72 */ SAME("网络电话振铃"),
    /*  73 */ SAME("自定义键盘"),
    /*  74 */ SAME("点亮和关闭图标"),
    /*  75 */ SAME("话机音量加减"),
    /*  76 */ SAME("话机静音"),
    /*  77 */ SAME("初始化EEPROM"),
    /*  78 */ SAME("开启留言灯"),
    /*  79 */ SAME("关闭留言灯"),
    /*  80 */ SAME("初始化设置"),
    /*  81 */ SAME("KDXVOIP模式开"),
    /*  82 */ SAME("KDXVOIP模式关"),
    /*  83 */ {"USB心跳", "USB Beatheart"},
    /*  84 */ SAME("0"),
    /*  85 */ SAME("1"),
    /*  86 */ SAME("2"),
    /*  87 */ SAME("3"),
    /*  88 */ SAME("4"),
    /*  89 */ SAME("5"),
    /*  90 */ SAME("6"),
    /*  91 */ SAME("7"),
    /*  92 */ SAME("8"),
    /*  93 */ SAME("9"),
    /*  94 */ SAME("*"),
    /*  95 */ SAME("#"),
    /*  96 */ {"P", "p"},
    /*  97 */ {"上翻", "UP"},
    /*  98 */ {"下翻", "DOWN"},
    /*  99 */ {"重拨", "REDIAL"},
    /* 100 */ {"免提", "HANDFREE"},
    /* 101 */ {"删除", "DEL"},
    /* 102 */ {"拨出记录", "HISTORY DIAL"},
    /* 103 */ {"闪断", "FLASH/R"},
    /* 104 */ {"暂停", "PAUSE"},
    /* 105 */ SAME("VOIP"),
    /* 106 */ {"录音", "RECORD"},
    /* 107 */ {"未接来电", "MISS CALL"},
    /* 108 */ {"回拨", "DAIL BACK"},
    /* 109 */ {"亮度", "LIGHT"},
    /* 110 */ SAME("M1"),
    /* 111 */ SAME("M2"),
    /* 112 */ SAME("M3"),
    /* 113 */ SAME("M4"),
    /* 114 */ SAME("M5"),
    /* 115 */ SAME("M6"),
    /* 116 */ SAME("M7"),
    /* 117 */ SAME("M8"),
    /* 118 */ SAME("M9"),
    /* 119 */ SAME("M10"),
    /* 120 */ {"静音", "MUTE"},
    /* 121 */ {"音量", "VOL"},
    /* 122 */ {"设置", "SETTING"},
    /* 123 */ {"铃声", "RINGTONG"},
    /* 124 */ SAME("*"),
    /* 125 */ SAME("#"),
    /* 126 */ SAME("A"),
    /* 127 */ SAME("B"),
    /* 128 */ SAME("C"),
    /* 129 */ SAME("D"),
    /* 130 */ SAME("P"),
    /* 131 */ {"无效按键", "INVALID KEY"},
    /* 132 */ {"未知设备", "INVALID DEVICE"},
    /* 133 */ {"录音电话机", "RecordPhone"},
    /* 134 */ {"录音盒", "RecordBox"},
    /* 135 */ {"网络电话机", "VOIP Phone"},
    /* 136 */ {"电话机插入 ", "Phone attached"},
    /* 137 */ {"电话机拔出", "Phone removed"},
    /* 138 */ SAME("string"),
    /* 139 */ {"耳麦键", "Key-Mic"},
};
// clang-format on

#undef SAME

// A row exists when it is in 0..STR_ROW_COUNT-1 and its column 0 is not null. For example, -1, 39
// and 140 give false, and 41 gives true.
bool str_exists(int id)
{
    // The range test comes first, so the table is never indexed outside its 140 rows.
    return id >= 0 && id < STR_ROW_COUNT && m_string_tbl[id][0] != nullptr;
}

// Looks up the text of one row in one language. Every other language and row case falls back to a
// fixed choice, so the result is never null for a missing row.
const char* str_text(int id, int language)
{
    // A missing row gives "" instead of null. Callers such as get_list can then take its length
    // and write it as JSON without a check.
    if (!str_exists(id))
        return "";
    // Language 2 reads the id column of m_ascii_tbl, which is indexed by the same row number as
    // m_string_tbl.
    if (language == STR_LANG_ASCII)
        return m_ascii_tbl[id].id;
    // Only language 1 picks the English column. Any other value, such as 0, -1 or 5, reads column
    // 0. For example, row 97 gives "UP" for 1 and "上翻" for 0 or 7.
    return m_string_tbl[id][language == 1 ? 1 : 0];
}

// Uses the process-wide language, so two calls can return different columns if set_language runs
// in between.
const char* str_text(int id)
{
    // A relaxed load is enough because only the index itself is read. The table it selects is
    // constant, so there is no other data to order against. A reader sees either the old value or
    // the new one.
    return str_text(id, g_language.load(std::memory_order_relaxed));
}
