// The build tree installed into a prefix (once per run, by a test fixture),
// then an application built against that prefix, once through pkg-config and
// once through find_package(telhid), running against a virtual telephone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child.h"

namespace {

using insttest::read_file;
using insttest::run_shell;
using insttest::write_file;

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string& path)
{
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class Install : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/telhid-install-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        // Installed once for all of them (the install_prefix test fixture).
        prefix_ = INSTALL_PREFIX;
        ASSERT_TRUE(exists(prefix_ + "/include/telhid.h")) << "the install fixture did not run";
        // A telephone at start, and a key pressed again and again until the
        // application, once it has seen the telephone, has seen the key.
        write_file(root_ + "/phones.vtel",
                   "plug ht82r83x\nsleep 1500\nkey 5\nsleep 1500\nkey 5\nsleep 1500\n"
                   "key 5\nsleep 3000\nkey 5\nsleep 5000\nkey 5\n");
    }

    void TearDown() override
    {
        if (!root_.empty()) {
            std::string out;
            run_shell("rm -rf '" + root_ + "'", out);
        }
    }

    // Runs an application against the virtual telephone; returns its output.
    std::string run_app(const std::string& program, int& status, const std::string& env = "")
    {
        std::string out;
        status = run_shell(env + " LD_PRELOAD='" VTEL_LIBRARY "' VTEL_SCRIPT='" + root_ +
                               "/phones.vtel' '" + program + "'",
                           out);
        return out;
    }

    std::string root_;    // this test's own folder
    std::string prefix_;  // read only
};

// In sanitizer builds the installed library is instrumented: a plain
// application cannot load it.
#ifdef TELHID_SANITIZE
#define SKIP_IN_SANITIZER_BUILDS() GTEST_SKIP() << "instrumented library"
#else
#define SKIP_IN_SANITIZER_BUILDS() (void)0
#endif

TEST_F(Install, PutsEveryFileInPlace)
{
    const std::string lib = prefix_ + "/" LIBDIR;
    EXPECT_EQ(link_target(lib + "/libtelhid.so"), "libtelhid.so.1");
    EXPECT_TRUE(exists(lib + "/" + link_target(lib + "/libtelhid.so.1")));
    EXPECT_TRUE(exists(prefix_ + "/include/telhid.h"));
    EXPECT_TRUE(exists(prefix_ + "/include/telhid_version.h"));
    EXPECT_TRUE(exists(prefix_ + "/bin/telsnd"));
    EXPECT_TRUE(exists(prefix_ + "/bin/telhid-monitor"));
    EXPECT_TRUE(exists(lib + "/pkgconfig/telhid.pc"));
    EXPECT_TRUE(exists(lib + "/cmake/telhid/telhidConfig.cmake"));
    EXPECT_TRUE(exists(lib + "/cmake/telhid/telhidConfigVersion.cmake"));

    std::string rules = read_file(prefix_ + "/lib/udev/rules.d/70-telhid.rules");
    for (const char* line : {
             "KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0c76\", "
             "ATTRS{idProduct}==\"1685\", "
             "TAG+=\"uaccess\"",
             "KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"04d9\", "
             "ATTRS{idProduct}==\"2832\", "
             "TAG+=\"uaccess\"",
             "ATTRS{idVendor}==\"2488\", ATTRS{idProduct}==\"800[1-9a-f]\"",
             "ATTRS{idVendor}==\"2488\", ATTRS{idProduct}==\"8020\"",
             "SUBSYSTEMS==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTRS{idVendor}==\"0c76\"",
         })
        EXPECT_NE(rules.find(line), std::string::npos) << line;

    // The installed monitor finds the installed library by itself.
    std::string out;
    EXPECT_EQ(
        run_shell("ASAN_OPTIONS=detect_leaks=0 '" + prefix_ + "/bin/telhid-monitor' --version",
                  out),
        0)
        << out;
    EXPECT_NE(out.find("library 1.1.0.6x"), std::string::npos) << out;
}

TEST_F(Install, ApplicationBuiltWithPkgConfigRuns)
{
    SKIP_IN_SANITIZER_BUILDS();
    const std::string pc = "PKG_CONFIG_PATH='" + prefix_ + "/" LIBDIR "/pkgconfig'";
    std::string out;
    ASSERT_EQ(run_shell(pc + " pkg-config --modversion telhid", out), 0) << out;
    EXPECT_EQ(out, PROJECT_VERSION "\n");
    const std::string app = root_ + "/app_pc";
    ASSERT_EQ(run_shell("'" C_COMPILER "' -std=c11 -Wall -Wextra -Werror '" APP_SOURCE_DIR
                        "/telhid_app.c' -o '" +
                            app + "' $(" + pc + " pkg-config --cflags --libs telhid)",
                        out),
              0)
        << out;

    int status = -1;
    out = run_app(app, status, "LD_LIBRARY_PATH='" + prefix_ + "/" LIBDIR "'");
    EXPECT_EQ(status, 0) << out;
    // The installed header's version macros are the package's.
    EXPECT_NE(out.find("library 1.1.0.6x, headers " PROJECT_VERSION "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("event: {\"dev\":1,\"event\":\"Phone attached\""), std::string::npos) << out;
    EXPECT_NE(out.find("command: 3 SUCCESS"), std::string::npos) << out;
    EXPECT_NE(out.find("event: {\"dev\":1,\"event\":\"电话按键\",\"value\":\"5\"}"),
              std::string::npos)
        << out;
}

TEST_F(Install, ApplicationBuiltWithFindPackageRuns)
{
    SKIP_IN_SANITIZER_BUILDS();
    std::string out;
    const std::string build = root_ + "/app_build";
    ASSERT_EQ(run_shell("'" CMAKE_COMMAND "' -S '" APP_SOURCE_DIR "' -B '" + build +
                            "' -DCMAKE_PREFIX_PATH='" + prefix_ +
                            "' -DCMAKE_C_COMPILER='" C_COMPILER "'",
                        out),
              0)
        << out;
    ASSERT_EQ(run_shell("'" CMAKE_COMMAND "' --build '" + build + "'", out), 0) << out;
    EXPECT_NE(read_file(build + "/CMakeCache.txt").find("telhid_DIR"), std::string::npos);

    // No LD_LIBRARY_PATH: the imported target's location is enough.
    int status = -1;
    out = run_app(build + "/telhid_app", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("event: {\"dev\":1,\"event\":\"Phone attached\""), std::string::npos) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;
}

// What a Linux user expects after an install: manual pages, the user unit,
// the documentation, and examples that build against the installed files.
TEST_F(Install, ManualsUnitDocsAndExamples)
{
    for (const char* f :
         {"/share/man/man1/telhid-monitor.1", "/share/man/man1/telsnd.1",
          "/share/man/man1/telrec.1", "/bin/telrec", "/share/doc/telhid/telrec.md",
          "/share/man/man3/telhid.3", "/share/doc/telhid/api.md", "/share/doc/telhid/reference.md",
          "/share/doc/telhid/telsnd.md", "/share/doc/telhid/README.md",
          "/share/doc/telhid/examples/call_logger.py", "/share/doc/telhid/examples/record_call.py"})
        EXPECT_TRUE(exists(prefix_ + f)) << f;
    for (const char* page : {"/share/man/man1/telhid-monitor.1", "/share/man/man1/telsnd.1",
                             "/share/man/man1/telrec.1", "/share/man/man3/telhid.3"})
        EXPECT_NE(read_file(prefix_ + page).find("\"telhid " PROJECT_VERSION "\""),
                  std::string::npos)
            << page << " names another version";
    const std::string unit = read_file(prefix_ + "/lib/systemd/user/telsnd@.service");
    EXPECT_NE(unit.find("ExecStart=" + prefix_ + "/bin/telsnd %i\n"), std::string::npos) << unit;
    const std::string telrec_unit = read_file(prefix_ + "/lib/systemd/user/telrec.service");
    EXPECT_NE(telrec_unit.find("ExecStart=" + prefix_ + "/bin/telrec\n"), std::string::npos)
        << telrec_unit;

    SKIP_IN_SANITIZER_BUILDS();
    std::string out;
    const std::string build = root_ + "/examples_build";
    ASSERT_EQ(run_shell("'" CMAKE_COMMAND "' -S '" + prefix_ + "/share/doc/telhid/examples' -B '" +
                            build + "' -DCMAKE_PREFIX_PATH='" + prefix_ + "' -DCMAKE_C_COMPILER='" +
                            C_COMPILER + "' && '" CMAKE_COMMAND "' --build '" + build + "'",
                        out),
              0)
        << out;
    ASSERT_EQ(run_shell("sh '" RUN_EXAMPLE "' '" + build + "/call_logger' '" VTEL_LIBRARY "'", out),
              0)
        << out;
}

// Installs of one build tree into several prefixes at once (parallel test
// runs, packagers building variants) each get a unit naming their own telsnd.
TEST_F(Install, ConcurrentInstallsEachNameTheirOwnTelsnd)
{
    constexpr int kInstalls = 6;
    std::string script;
    for (int i = 0; i < kInstalls; ++i)
        script += "'" CMAKE_COMMAND "' --install '" BUILD_DIR "' --prefix '" + root_ + "/p" +
                  std::to_string(i) + "' >/dev/null & ";
    script += "wait";
    std::string out;
    ASSERT_EQ(run_shell(script, out), 0) << out;
    for (int i = 0; i < kInstalls; ++i) {
        const std::string prefix = root_ + "/p" + std::to_string(i);
        const std::string unit = read_file(prefix + "/lib/systemd/user/telsnd@.service");
        EXPECT_NE(unit.find("ExecStart=" + prefix + "/bin/telsnd %i\n"), std::string::npos) << unit;
    }
}

// find_package compares versions: the installed 1.1.0 satisfies 1.0, 1.1 and
// 1.1.0, not 1.1.1, 1.2 or 2.0.
TEST_F(Install, PackageVersionIsTheProjectVersion)
{
    const struct {
        const char* wanted;
        bool found;
    } cases[] = {{"1.0", true},    {"1.1", true},  {"1.1.0", true},
                 {"1.1.1", false}, {"1.2", false}, {"2.0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        const std::string dir = root_ + "/probe_" + c.wanted;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(dir + "/CMakeLists.txt",
                   std::string("cmake_minimum_required(VERSION 3.13)\nproject(p NONE)\n"
                               "find_package(telhid ") +
                       c.wanted + " REQUIRED)\nmessage(STATUS \"version=${telhid_VERSION}\")\n");
        std::string out;
        // A project without languages does not know the multiarch folder
        // (lib/x86_64-linux-gnu) that a C project searches: it is given.
        int rc = run_shell("'" CMAKE_COMMAND "' -S '" + dir + "' -B '" + dir +
                               "/b' -DCMAKE_PREFIX_PATH='" + prefix_ +
                               "' -DCMAKE_LIBRARY_ARCHITECTURE='" LIBRARY_ARCHITECTURE "'",
                           out);
        EXPECT_EQ(rc == 0, c.found) << out;
        if (c.found) {
            EXPECT_NE(out.find("version=" PROJECT_VERSION "\n"), std::string::npos) << out;
        }
    }
}

}  // namespace
