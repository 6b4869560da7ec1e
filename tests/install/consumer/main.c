/*
 * Runs a movie check, a basic fetch and a detail fetch over the fake backend, each only if the one
 * before returned DVMOVIE_OK, so the code reported is that of the first failure.
 */
#include <dvmovie.h>

#include <stdio.h>

int main(int argc, char **argv) {
    dravik_io io = dravik_io_fake(argc > 1 ? argv[1] : NULL);
    dvmovie_set_io(&io);
    int32_t movie = 0;
    int32_t rc = dvmovie_is_movie("tt0111161", &movie);
    if (rc == DVMOVIE_OK) rc = dvmovie_get_basic("tt0111161", NULL);
    /* Chained: the basic result's id goes straight into the detail fetch. */
    if (rc == DVMOVIE_OK) rc = dvmovie_get_detail(dvmovie_basic_imdb_id(0), NULL, 0);
    if (rc != DVMOVIE_OK) {
        fprintf(stderr, "failed: %d %s\n", rc, dvmovie_last_error());
        return 1;
    }
    printf("%s %d %s\n", dvmovie_detail_title(0), dvmovie_detail_start_year(0),
           movie ? "movie" : "other");
    dvmovie_shutdown();
    return 0;
}
