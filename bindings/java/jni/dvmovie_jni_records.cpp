// Records into flat blocks and back, walked over the fields of the schema.
//
// A block is written in one pass into a buffer the glue keeps, then copied
// into its Java array in one piece.
#include "dvmovie_jni_records.h"

#include "dvmovie_jni_refs.h"
#include "dvmovie_schema.h"
#include "dvmovie_util_text.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace dvj {
namespace {

using dvm::each_field;
using dvm::type_tag;

// The Java class of each record and element type.
template <class T>
struct java_name;
#define DVJ_NAME(T, NAME)                          \
    template <>                                    \
    struct java_name<T> {                          \
        static constexpr const char *value = NAME; \
    };
DVJ_NAME(dv_rating, "Rating")
DVJ_NAME(dv_basic, "BasicRecord")
DVJ_NAME(dv_cast, "CastMember")
DVJ_NAME(dv_picture, "Picture")
DVJ_NAME(dv_provider, "Provider")
DVJ_NAME(dv_video, "Video")
DVJ_NAME(dv_detail, "DetailRecord")
DVJ_NAME(dv_trans_item, "TranslationItem")
DVJ_NAME(dv_trans, "Translation")
#undef DVJ_NAME

// A number whose absent value is 0 cannot be told from a 0 the service sent,
// so it crosses as a plain number; the other absent values (-1, NaN) are no
// value of the service and cross as a missing one.
constexpr bool boxed(int32_t absent) noexcept { return absent != 0; }
constexpr bool boxed(double absent) noexcept { return !(absent == 0.0); }
bool is_absent(double v, double absent) noexcept {
    return std::isnan(absent) ? std::isnan(v) : v == absent;
}

constexpr uint8_t tri_absent = 2;

// MARK: the schema's text

struct schema_writer {
    dvm::dv_ms &out;
    bool first = true;

    void field(const char *name, const char *kind, const char *element = nullptr) noexcept {
        if (!first) dvm::dv_ms_lit(&out, ",");
        first = false;
        dvm::dv_ms_puts(&out, name);
        dvm::dv_ms_lit(&out, ":");
        dvm::dv_ms_puts(&out, kind);
        if (element) {
            dvm::dv_ms_lit(&out, "/");
            dvm::dv_ms_puts(&out, element);
        }
    }
    template <class M>
    void text(const char *name, M) noexcept { field(name, "T"); }
    template <class M>
    void i32(const char *name, M, int32_t absent) noexcept {
        field(name, boxed(absent) ? "i" : "I");
    }
    template <class M>
    void tri(const char *name, M, int32_t) noexcept { field(name, "B"); }
    template <class M>
    void real(const char *name, M, double absent) noexcept {
        field(name, boxed(absent) ? "d" : "D");
    }
    template <class M, class C>
    void texts(const char *name, M, C, uint32_t) noexcept { field(name, "S"); }
    template <class T, class E, class C>
    void list(const char *name, E *T::*, C, uint32_t) noexcept {
        field(name, "L", java_name<E>::value);
    }
};

template <class T>
void describe(dvm::dv_ms &out) noexcept {
    if (out.size()) dvm::dv_ms_lit(&out, ";");
    dvm::dv_ms_puts(&out, java_name<T>::value);
    dvm::dv_ms_lit(&out, "{");
    each_field(schema_writer{out}, type_tag<T>{});
    dvm::dv_ms_lit(&out, "}");
}

// MARK: writing

// Writes a block into the glue's buffer, whose limit is what a byte[]
// holds, with room to spare for the JVM's own. The write position is kept
// here and handed back to the buffer at the end: the buffer is asked for room
// only when what was reserved runs out. The targets are little-endian, as
// the block is.
class write_to {
public:
    explicit write_to(dvm::dv_ms &out) noexcept : out_(out) { more(0); }
    void bytes(const void *s, size_t n) noexcept {
        if (static_cast<size_t>(end_ - p_) < n && !more(n)) return;
        if (n) std::memcpy(p_, s, n);
        p_ += n;
    }
    void u8(uint8_t v) noexcept { put(v); }
    void i32(int32_t v) noexcept { put(v); }
    void i64(int64_t v) noexcept { put(v); }
    void f64(double v) noexcept { put(v); }
    // A count or length past INT32_MAX has more entries or bytes behind it
    // than the buffer's limit lets in, so such a block always fails.
    void count(uint64_t n) noexcept { put(static_cast<int32_t>(n)); }
    // A record's length goes in front of it once its end is known.
    size_t open_record() noexcept {
        const size_t at = offset();
        put(int32_t{0});
        return at;
    }
    void close_record(size_t at) noexcept {
        if (failed_) return;
        const auto n = static_cast<int32_t>(offset() - at - 4);
        dvm::dv_ms_wrote(&out_, p_);
        dvm::dv_ms_overwrite(&out_, at, &n, sizeof n);
    }
    // The block is complete: false when it could not be written.
    [[nodiscard]] bool finish() noexcept {
        if (failed_) return false;
        dvm::dv_ms_wrote(&out_, p_);
        return true;
    }

private:
    template <class V>
    void put(V v) noexcept {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block is little-endian");
        if (static_cast<size_t>(end_ - p_) < sizeof v && !more(sizeof v)) return;
        std::memcpy(p_, &v, sizeof v);
        p_ += sizeof v;
    }
    size_t offset() const noexcept {
        return failed_ ? 0 : static_cast<size_t>(p_ - out_.data());
    }
    // Room for n more bytes, by the buffer's growth rule.
    __attribute__((noinline)) bool more(size_t n) noexcept {
        if (failed_) return false;
        if (p_) dvm::dv_ms_wrote(&out_, p_);
        char *at = dvm::dv_ms_reserve(&out_, n);
        if (!at) {
            failed_ = true;
            p_ = end_ = nullptr;
            return false;
        }
        p_ = at;
        end_ = at + dvm::dv_ms_space(&out_);
        return true;
    }
    dvm::dv_ms &out_;
    char *p_ = nullptr;
    char *end_ = nullptr;
    bool failed_ = false;
};

void put_text(write_to &s, const char *t) noexcept {
    if (!t) {
        s.i32(-1);
        return;
    }
    const size_t n = std::strlen(t);
    // A text longer than a Java array makes the block too large anyway.
    s.count(n);
    s.bytes(t, n);
}

template <class T>
void put_record(write_to &s, const T &r) noexcept;

template <class T>
struct put_fields {
    write_to &s;
    const T &r;

    void text(const char *, char *T::*f) noexcept { put_text(s, r.*f); }
    void i32(const char *, int32_t T::*f, int32_t absent) noexcept {
        const int32_t v = r.*f;
        if (!boxed(absent)) {
            s.i32(v);
        } else if (v == absent) {
            s.u8(0);
        } else {
            s.u8(1);
            s.i32(v);
        }
    }
    void tri(const char *, int32_t T::*f, int32_t) noexcept {
        const int32_t v = r.*f;
        s.u8(v == 1 || v == 0 ? static_cast<uint8_t>(v) : tri_absent);
    }
    void real(const char *, double T::*f, double absent) noexcept {
        const double v = r.*f;
        if (!boxed(absent)) {
            s.f64(v);
        } else if (is_absent(v, absent)) {
            s.u8(0);
        } else {
            s.u8(1);
            s.f64(v);
        }
    }
    void texts(const char *, char **T::*f, uint64_t T::*count, uint32_t) noexcept {
        const uint64_t n = r.*f ? r.*count : 0;
        s.count(n);
        for (uint64_t i = 0; i < n; ++i) put_text(s, (r.*f)[i]);
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*count, uint32_t) noexcept {
        const uint64_t n = r.*f ? r.*count : 0;
        s.count(n);
        for (uint64_t i = 0; i < n; ++i) put_record(s, (r.*f)[i]);
    }
};

template <class T>
void put_record(write_to &s, const T &r) noexcept {
    const size_t at = s.open_record();
    each_field(put_fields<T>{s, r}, type_tag<T>{});
    s.close_record(at);
}

constexpr size_t header_slots = sizeof g_dv.headers / sizeof g_dv.headers[0];

// A name or value of the header table, which a backend writes: read within
// its slot whether or not it ends in a NUL.
template <size_t N>
void put_slot_text(write_to &s, const char (&slot)[N]) noexcept {
    const size_t n = strnlen(slot, N);
    s.i32(static_cast<int32_t>(n));
    s.bytes(slot, n);
}

void put_status(write_to &s, int32_t code, int32_t answer, bool requested,
                uint64_t count) noexcept {
    s.i32(code);
    s.i32(answer);
    s.i64(g_dv.last_http_code);
    put_text(s, dvmovie_last_error());
    if (requested) {
        uint64_t n = g_dv.header_count;
        if (n > header_slots) n = header_slots;
        s.i32(static_cast<int32_t>(n));
        for (uint64_t k = 0; k < n; ++k) {
            put_slot_text(s, g_dv.headers[k].name);
            put_slot_text(s, g_dv.headers[k].value);
        }
    } else {
        s.i32(-1);
    }
    s.count(count);
}

// The buffer every block is written in, kept from call to call (calls come
// one at a time) unless one record made it large.
dvm::dv_ms block(16 * 1024, INT32_MAX - 16);
constexpr uint64_t kept_block = 1 << 20;

// What `write` writes, as a Java array: `out` when it fits there, else a new
// one; nullptr with an exception pending.
template <class Write>
jbyteArray block_of(JNIEnv *env, jbyteArray out, Write write) noexcept {
    dvm::dv_ms_empty(&block);
    write_to w(block);
    write(w);
    jbyteArray a = nullptr;
    if (!w.finish()) {
        throw_oom(env, block.over_limit() ? "a record larger than a Java array" : "a result");
    } else if (out && block.size() <= static_cast<uint64_t>(env->GetArrayLength(out))) {
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(block.size()),
                                reinterpret_cast<const jbyte *>(block.data()));
        a = out;
    } else {
        a = to_bytes(env, block.data(), block.size());
    }
    if (block.capacity() > kept_block) dvm::dv_ms_clear(&block);
    return a;
}

// What a fetch left. One record or none goes in one block after the status,
// with its length in front, in `out` when it fits there: a single-title
// fetch takes one array and no more. More records go each in an array of
// its own after the status, which their Java objects then keep as they are,
// so that a large batch is never one large array.
template <class T>
jobject outcome_of(JNIEnv *env, jbyteArray out, int32_t code, int32_t answer, bool requested,
                   const T *list, uint64_t count) noexcept {
    const uint64_t n = list ? count : 0;
    if (n <= 1) {
        return block_of(env, out, [&](write_to &w) {
            put_status(w, code, answer, requested, n);
            if (n) put_record(w, list[0]);
        });
    }
    const jsize parts_n = java_length(n + 1);
    if (parts_n < 0) {
        throw_oom(env, "a result list longer than a Java array");
        return nullptr;
    }
    jobjectArray parts = env->NewObjectArray(parts_n, R.byte_array, nullptr);
    if (!parts) return nullptr;
    jbyteArray status = block_of(env, out, [&](write_to &w) {
        put_status(w, code, answer, requested, n);
    });
    if (!status) return nullptr;
    env->SetObjectArrayElement(parts, 0, status);
    env->DeleteLocalRef(status);
    for (uint64_t i = 0; i < n; ++i) {
        jbyteArray r = block_of(env, nullptr, [&](write_to &w) {
            each_field(put_fields<T>{w, list[i]}, type_tag<T>{});
        });
        if (!r) return nullptr;
        env->SetObjectArrayElement(parts, static_cast<jsize>(i + 1), r);
        env->DeleteLocalRef(r);
    }
    return parts;
}

// MARK: reading

// A flat record from Java, read without trusting its lengths.
class read_from {
public:
    read_from(const char *p, size_t n) noexcept : p_(p), end_(p + n) {}
    bool ok() const noexcept { return ok_; }
    bool out_of_memory() const noexcept { return oom_; }
    bool at(const char *where) const noexcept { return ok_ && p_ == where; }
    // The end of a record of `n` bytes starting here, or none.
    const char *span(int32_t n) noexcept {
        if (!take(n < 0 ? SIZE_MAX : static_cast<size_t>(n), false)) return nullptr;
        return p_ + n;
    }
    uint8_t u8() noexcept { return take(1) ? static_cast<uint8_t>(p_[-1]) : 0; }
    int32_t i32() noexcept { return static_cast<int32_t>(le(4)); }
    double f64() noexcept {
        const uint64_t bits = le(8);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // A heap text, none for -1; a failure (memory, or a bad length) sets !ok.
    char *text() noexcept {
        const int32_t n = i32();
        if (!ok_ || n == -1) return nullptr;
        if (n < 0 || !take(static_cast<size_t>(n))) return fail();
        char *t = dv_strndup(p_ - n, static_cast<uint64_t>(n));
        return t ? t : no_memory();
    }
    // A list's count, checked against the bytes left: every entry takes at
    // least one.
    uint64_t count() noexcept {
        const int32_t n = i32();
        if (n < 0 || static_cast<size_t>(n) > static_cast<size_t>(end_ - p_)) {
            fail();
            return 0;
        }
        return static_cast<uint64_t>(n);
    }
    char *fail() noexcept {
        ok_ = false;
        return nullptr;
    }
    char *no_memory() noexcept {
        oom_ = true;
        return fail();
    }

private:
    bool take(size_t n, bool advance = true) noexcept {
        if (!ok_ || n > static_cast<size_t>(end_ - p_)) {
            ok_ = false;
            return false;
        }
        if (advance) p_ += n;
        return true;
    }
    uint64_t le(int n) noexcept {
        if (!take(static_cast<size_t>(n))) return 0;
        uint64_t v = 0;
        for (int k = 0; k < n; ++k)
            v |= static_cast<uint64_t>(static_cast<uint8_t>(p_[k - n])) << (8 * k);
        return v;
    }
    const char *p_;
    const char *end_;
    bool ok_ = true;
    bool oom_ = false;
};

template <class T>
bool get_record(read_from &in, T &r) noexcept;

// Each field from the block; a list's count is set as soon as its zero-filled
// array is there, so that the record's release frees whatever was read.
template <class T>
struct get_fields {
    read_from &in;
    T &r;

    void text(const char *, char *T::*f) noexcept { r.*f = in.text(); }
    void i32(const char *, int32_t T::*f, int32_t absent) noexcept {
        r.*f = !boxed(absent) || in.u8() ? in.i32() : absent;
    }
    void tri(const char *, int32_t T::*f, int32_t absent) noexcept {
        const uint8_t v = in.u8();
        r.*f = v == 1 || v == 0 ? v : absent;
    }
    void real(const char *, double T::*f, double absent) noexcept {
        r.*f = !boxed(absent) || in.u8() ? in.f64() : absent;
    }
    void texts(const char *, char **T::*f, uint64_t T::*count, uint32_t) noexcept {
        const uint64_t n = in.count();
        if (!in.ok() || n == 0) return;
        if (!(r.*f = static_cast<char **>(std::calloc(n, sizeof(char *))))) {
            in.no_memory();
            return;
        }
        r.*count = n;
        for (uint64_t i = 0; i < n && in.ok(); ++i) (r.*f)[i] = in.text();
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*count, uint32_t) noexcept {
        const uint64_t n = in.count();
        if (!in.ok() || n == 0) return;
        if (!(r.*f = static_cast<E *>(std::calloc(n, sizeof(E))))) {
            in.no_memory();
            return;
        }
        r.*count = n;
        for (uint64_t i = 0; i < n && in.ok(); ++i) get_record(in, (r.*f)[i]);
    }
};

template <class T>
bool get_record(read_from &in, T &r) noexcept {
    const char *end = in.span(in.i32());
    if (!end) return false;
    each_field(get_fields<T>{in, r}, type_tag<T>{});
    if (!in.at(end)) in.fail();
    return in.ok();
}

// The record as the library exports it, then released.
template <class T>
jbyteArray export_of(JNIEnv *env, const char *bytes, size_t n, char *(*to_json)(const T *),
                     void (*release)(T *)) noexcept {
    T r{};
    release(&r);  // the reset state: absent numbers at their absent values
    read_from in(bytes, n);
    each_field(get_fields<T>{in, r}, type_tag<T>{});
    const bool read = in.at(bytes + n);
    unique_block<char> json(read ? to_json(&r) : nullptr);
    release(&r);
    if (!read) {
        if (in.out_of_memory())
            throw_oom(env, "a record to export");
        else
            env->ThrowNew(R.illegal_argument, "dvmovie: not a flat record of the binding");
        return nullptr;
    }
    if (!json) {
        throw_oom(env, "a record's JSON");
        return nullptr;
    }
    return to_bytes(env, json.get());
}

}  // namespace

jbyteArray schema_text(JNIEnv *env) noexcept {
    dvm::dv_ms out(1024);
    describe<dv_basic>(out);
    describe<dv_rating>(out);
    describe<dv_detail>(out);
    describe<dv_cast>(out);
    describe<dv_picture>(out);
    describe<dv_provider>(out);
    describe<dv_video>(out);
    describe<dv_trans>(out);
    describe<dv_trans_item>(out);
    if (out.failed()) {
        throw_oom(env, "the schema's text");
        return nullptr;
    }
    return to_bytes(env, out.data(), out.size());
}

jobject outcome(JNIEnv *env, jbyteArray out, int32_t code, int32_t answer, bool requested,
                records list) noexcept {
    switch (list) {
    case records::basics:
        return outcome_of(env, out, code, answer, requested, g_dv.basics, g_dv.basics_count);
    case records::details:
        return outcome_of(env, out, code, answer, requested, g_dv.details, g_dv.details_count);
    case records::translations:
        return outcome_of(env, out, code, answer, requested, g_dv.translations,
                          g_dv.translations_count);
    case records::none:
        break;
    }
    return outcome_of<dv_basic>(env, out, code, answer, requested, nullptr, 0);
}

jbyteArray export_json(JNIEnv *env, jint kind, jbyteArray record) noexcept {
    if (!record) return nullptr;
    unique_block<char> bytes(copy_bytes(env, record));
    if (!bytes) {
        throw_oom(env, "a record to export");
        return nullptr;
    }
    const auto n = static_cast<size_t>(env->GetArrayLength(record));
    return kind == 0 ? export_of<dv_basic>(env, bytes.get(), n, dv_export_basic, dv_free_basic)
                     : export_of<dv_detail>(env, bytes.get(), n, dv_export_detail,
                                            dv_free_detail);
}

}  // namespace dvj
