// Fuzzes the detail record reader: a single-title read of every section and a
// batch read with a section mask taken from the input's size, then copies
// (whole and by mask) and releases every record it hands out.
#include "fuzz_common.h"

namespace {

// 0 to 15 are every combination of sections (0 meaning all); 16 stands for a
// mask without any section bit.
uint32_t mask_for(size_t size) {
    uint32_t m = static_cast<uint32_t>(size % 17);
    return m == 16 ? 0x10000u : m;
}

void read_and_copy(const fuzz::Body &body, int32_t array_expected, uint32_t mask,
                   uint32_t copy_mask) {
    dv_detail *records = nullptr;
    uint64_t count = 0;
    dv_set_err("%s", "");
    int32_t rc =
        dv_parse_detail_doc(body.text, body.length, &records, &count, array_expected, mask);
    fuzz::check_result(rc, records, count);
    for (uint64_t i = 0; i < count; ++i) {
        fuzz::only_sections(records[i], mask);
        for (uint32_t m : {uint32_t{DV_DETAIL_ALL}, copy_mask}) {
            dv_detail copy{};
            FUZZ_CHECK(dv_copy_detail(&copy, &records[i], m) == 0);
            fuzz::same_record(copy, records[i], m);
            dv_free_detail(&copy);
            dv_free_detail(&copy);
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        dv_free_detail(&records[i]);
        dv_free_detail(&records[i]);
    }
    std::free(records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Body body(data, size);
    uint32_t mask = mask_for(size);
    read_and_copy(body, 0, 0, mask);
    read_and_copy(body, 1, mask, mask ? mask : DV_DETAIL_CAST);
    return 0;
}
