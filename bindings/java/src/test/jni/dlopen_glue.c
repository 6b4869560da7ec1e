/* Loads the JNI glue the way the JVM does, with every symbol bound now, finds
   its JNI_OnLoad, and prints where the library it needs was loaded from: what
   a JVM of the target would do with the natives unpacked from the jar, short
   of calling into them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dvmovie_jni_dlopen /path/to/libdvmovie_jni.so libdvmovie.so.N\n");
        return 2;
    }
    void *glue = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!glue) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (!dlsym(glue, "JNI_OnLoad")) {
        fprintf(stderr, "%s: no JNI_OnLoad\n", argv[1]);
        return 1;
    }
    void *lib = dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD);
    struct link_map *map = NULL;
    if (!lib || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        fprintf(stderr, "%s: not loaded with the glue\n", argv[2]);
        return 1;
    }
    printf("%s\n", map->l_name);
    return 0;
}
