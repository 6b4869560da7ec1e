/* The public header used from C: it compiles warning-free under -pedantic and
   C sees the same state layout as the library. */
#include "dvmovie.h"

#include <stddef.h>
#include <stdio.h>

int main(void) {
    dravik_io io = {0};
    dvmovie_set_io(&io);
    if (g_dv.io_installed != 1) {
        fprintf(stderr, "io_installed not set through the C view of g_dv\n");
        return 1;
    }
    dvmovie_set_io(NULL);
    if (sizeof(void *) == 8 && (offsetof(dv_state, headers) != 816 ||
                                offsetof(dv_state, batch_ceiling) != 11168 ||
                                sizeof(dv_state) != 11176)) {
        fprintf(stderr, "dv_state layout differs in C\n");
        return 1;
    }
    /* 32-bit ARM aligns 64-bit integers to 8 bytes; 32-bit x86 does not, and
       is held only to the field order. */
    if (sizeof(void *) == 4 && _Alignof(int64_t) == 8 &&
        (offsetof(dv_state, headers) != 800 || offsetof(dv_state, batch_ceiling) != 11144 ||
         sizeof(dv_state) != 11152)) {
        fprintf(stderr, "dv_state layout differs in C\n");
        return 1;
    }
    printf("%s\n", dvmovie_last_error()[0] == '\0' ? "ok" : "unexpected message");
    return 0;
}
