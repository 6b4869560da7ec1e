// Fuzzes the translations reader and releases what it hands out.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Body body(data, size);
    dv_trans *sets = nullptr;
    uint64_t count = 0;
    dv_set_err("%s", "");
    int32_t rc = dv_parse_trans_doc(body.text, body.length, &sets, &count);
    fuzz::check_result(rc, sets, count);
    for (uint64_t i = 0; i < count; ++i) {
        FUZZ_CHECK(sets[i].items_count == 0 || sets[i].items);
        for (uint64_t j = 0; j < sets[i].items_count; ++j) {
            // Texts are NUL-terminated blocks of their own: reading them
            // whole lets AddressSanitizer see a short or shared block.
            const dv_trans_item &it = sets[i].items[j];
            for (const char *t : {it.title, it.tagline, it.plot, it.directors, it.actors, it.lang,
                                  it.region})
                if (t) FUZZ_CHECK(std::strlen(t) < body.length);
        }
        dv_free_trans(&sets[i]);
        dv_free_trans(&sets[i]);
        FUZZ_CHECK(!sets[i].imdb_id && !sets[i].items && sets[i].items_count == 0);
    }
    std::free(sets);
    return 0;
}
