// The store's test program: GoogleTest, and helper modes the tests run as
// processes of their own, so that two processes share one file.
#include "store_test.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace dvst {

std::string self_path() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length; a failed
    // call gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int fetch_main(int argc, char **argv) {
    // Six counts the program name and the mode word: program, --fetch, DB, ID, TITLE, NOW.
    if (argc != 6) return 2;
    const std::string db = argv[2], id = argv[3], title = argv[4];
    FakeClock clock;
    clock.now = std::strtoll(argv[5], nullptr, 10);
    dvt::ScriptedBackend be;
    be.fallback = dvt::Answer::ok(basic_body(id, title));
    dravik_io_many inner = be.many_table();
    // The options hold only a pointer to db's characters, so db must be a named string that
    // outlives them.
    dvmovie_store_options o = options(db, &clock);
    char *why = nullptr;
    dravik_io_many io = dvmovie_store_many(&inner, &o, &why);
    if (!io.send) {
        std::printf("open failed: %s\n", why ? why : "(no text)");
        std::free(why);
        return 1;
    }
    dvmovie_set_io_many(&io);
    dvmovie_set_host("http://svc");
    const int32_t rc = dvmovie_get_basic(id.c_str(), nullptr);
    const char *got = dvmovie_basic_count() == 1 ? dvmovie_basic_title(0) : nullptr;
    // A failed fetch still exits 0, its code being printed here; a request count of 0 means the
    // backend was not asked.
    std::printf("%d %zu %s\n", rc, be.answered, got ? got : "-");
    dvmovie_shutdown();
    dvmovie_store_many_free(&io);
    return 0;
}

}  // namespace dvst

int main(int argc, char **argv) {
    // Checked before GoogleTest starts, so a helper process runs no tests.
    if (argc > 1 && std::strcmp(argv[1], "--fetch") == 0) return dvst::fetch_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--write") == 0) return dvst::write_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
