// Writes the canned files of the Python binding's benchmark: a basic and a
// detail file per title, the native benchmark's own bodies (bench/bodies.cpp),
// each the one object of a single-title batch answer. Prints the ids, one a
// line.
//
//   dvmovie_py_bench_titles DIR TITLES
#include "bodies.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_file(const std::string &path, const std::string &batch) {
    // The batch's one object, without the array's brackets.
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(batch.data() + 1, 1, batch.size() - 2, f) == batch.size() - 2;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR TITLES\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int titles = std::atoi(argv[2]);
    for (int n = 1; n <= titles; ++n) {
        const std::string id = bench::imdb_id(n);
        if (!write_file(dir + "/basic-" + id + ".json", bench::basic_batch(n, 1)) ||
            !write_file(dir + "/detail-" + id + ".json", bench::detail_batch(n, 1))) {
            std::perror(dir.c_str());
            return 1;
        }
        std::printf("%s\n", id.c_str());
    }
    return 0;
}
