// JSON read back with yyjson, for checking what an export wrote; and the
// export's text taken over, as its caller must release it. Nothing here needs
// a test framework.
#pragma once

#include <yyjson.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace dvt {

// The text of a malloc'd result (an export, an encoded URL), released here;
// "<none>" for a null one, so that a comparison with any text fails.
inline std::string take_text(char *p) {
    std::string s = p ? p : "<none>";
    std::free(p);
    return s;
}

class JsonDoc {
public:
    explicit JsonDoc(std::string_view text) {
        yyjson_read_err err{};
        doc_ = yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, &err);
        if (!doc_) error_ = std::string(err.msg ? err.msg : "?") + " at " + std::to_string(err.pos);
    }
    ~JsonDoc() { yyjson_doc_free(doc_); }
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;

    // Whether the text was JSON.
    explicit operator bool() const { return doc_ != nullptr; }
    bool is_object() const { return yyjson_is_obj(root()); }
    yyjson_val *root() const { return yyjson_doc_get_root(doc_); }
    // A member of the root object; null when there is none.
    yyjson_val *operator[](const char *key) const { return yyjson_obj_get(root(), key); }
    // yyjson's message and position when the text was not JSON.
    const std::string &error() const { return error_; }

private:
    yyjson_doc *doc_ = nullptr;
    std::string error_;
};

}  // namespace dvt
