/* Fetches a title through a store over the canned backend, then again from
   the store alone, offline, and prints what the second fetch read. */
#include <dvmovie_store.h>

#include <stdio.h>
#include <stdlib.h>

static int fetch(const char *canned, const char *db, int offline) {
    dravik_io inner = dravik_io_fake(canned);
    dvmovie_store_options opts;
    dvmovie_store_options_init(&opts);
    opts.path = db;
    opts.offline = offline;
    char *why = NULL;
    dravik_io io = dvmovie_store_plain(&inner, &opts, &why);
    if (!io.get) {
        fprintf(stderr, "store: %s\n", why ? why : "out of memory");
        free(why);
        return 1;
    }
    dvmovie_set_io(&io);
    int32_t rc = dvmovie_get_basic("tt0111161", NULL);
    if (rc != DVMOVIE_OK) fprintf(stderr, "failed: %d %s\n", rc, dvmovie_last_error());
    else if (offline) printf("%s %d %s\n", dvmovie_basic_title(0), dvmovie_basic_year(0),
                             dvmovie_last_response_header("Age") ? "stored" : "fetched");
    dvmovie_shutdown();
    dvmovie_store_plain_free(&io);
    return rc == DVMOVIE_OK ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    return fetch(argv[1], argv[2], 0) || fetch(argv[1], argv[2], 1);
}
