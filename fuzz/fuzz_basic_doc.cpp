// Fuzzes the basic record reader in both modes, then copies and releases
// every record it hands out.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Body body(data, size);
    for (int32_t array_expected : {0, 1}) {
        dv_basic *records = nullptr;
        uint64_t count = 0;
        dv_set_err("%s", "");
        int32_t rc = dv_parse_basic_doc(body.text, body.length, &records, &count, array_expected);
        fuzz::check_result(rc, records, count);
        for (uint64_t i = 0; i < count; ++i) {
            dv_basic copy{};
            FUZZ_CHECK(dv_copy_basic(&copy, &records[i]) == 0);
            fuzz::same_record(copy, records[i]);
            dv_free_basic(&copy);
            dv_free_basic(&copy);  // releasing twice is harmless
        }
        for (uint64_t i = 0; i < count; ++i) {
            dv_free_basic(&records[i]);
            dv_free_basic(&records[i]);
        }
        std::free(records);
    }
    return 0;
}
