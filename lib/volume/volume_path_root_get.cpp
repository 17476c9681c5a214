#include <ctype.h>
#include <limits.h>
#include <stdio.h>

#include <string_view>

#include "internal/report.h"
#include "tarqsdk/volume.h"

namespace {
constexpr char kSourceFile[] = "volume_path_root_get";

// Share names are taken into a buffer of this size on the appliance; a
// longer name is no share name of ours.
constexpr size_t kNameBuffer = 4096;

// Reads the path piece by piece the way a scanf format of literals and
// "%d" conversions would, stopping at the first piece that does not fit.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool Literal(std::string_view word) {
        if (!text_.substr(pos_).starts_with(word)) return false;
        pos_ += word.size();
        return true;
    }

    // Optional blanks and sign, then at least one decimal digit; a value
    // beyond int is held at its limit.
    bool Integer(int *value) {
        size_t p = pos_;
        while (p < text_.size() && isspace(static_cast<unsigned char>(text_[p]))) ++p;
        bool negative = false;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) negative = text_[p++] == '-';
        size_t digits = p;
        long long magnitude = 0;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
            if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (text_[p] - '0');
            ++p;
        }
        if (p == digits) return false;
        long long v = negative ? -magnitude : magnitude;
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        *value = static_cast<int>(v);
        pos_ = p;
        return true;
    }

    // One or more characters up to the next "/" or the end.
    bool Name(std::string_view *name) {
        std::string_view rest = text_.substr(pos_);
        size_t end = rest.find('/');
        std::string_view n = rest.substr(0, end);
        if (n.empty() || n.size() >= kNameBuffer) return false;
        *name = n;
        pos_ += n.size();
        return true;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Writes the root with the format checked at each use, cut to the field.
#define VOLUME_ROOT_FOUND(kind, ...) \
    (snprintf(root->root, sizeof root->root, __VA_ARGS__), root->type = (kind), true)

bool Match(std::string_view path, VOLUME_ROOT_INFO *root) {
    int n, a, b;
    std::string_view name;
    if (Cursor c(path); c.Literal("/volume") && c.Integer(&n) && c.Literal(".snap_") && c.Integer(&a))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_INTERNAL, "/volume%d.snap_%d", n, a);
    if (Cursor c(path); c.Literal("/volume") && c.Integer(&n))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_INTERNAL, "/volume%d", n);
    if (Cursor c(path); c.Literal("/volumeGluster") && c.Integer(&n))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_GLUSTER, "/volumeGluster%d", n);
    if (Cursor c(path); c.Literal("/volumeX") && c.Integer(&n))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_X, "/volumeX%d", n);
    if (Cursor c(path); c.Literal("/volumeUSB") && c.Integer(&n) && c.Literal("/usbshare") && c.Integer(&a) &&
                        c.Literal("-") && c.Integer(&b))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_USB, "/volumeUSB%d/usbshare%d-%d", n, a, b);
    if (Cursor c(path); c.Literal("/volumeUSB") && c.Integer(&n) && c.Literal("/") && c.Name(&name) &&
                        name.starts_with("usbshare"))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_USB, "/volumeUSB%d/%.*s", n, static_cast<int>(name.size()), name.data());
    if (Cursor c(path); c.Literal("/volumeSATA") && c.Integer(&n) && c.Literal("/satashare") && c.Integer(&a) &&
                        c.Literal("-") && c.Integer(&b))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_SATA, "/volumeSATA%d/satashare%d-%d", n, a, b);
    if (Cursor c(path); c.Literal("/volumeSATA") && c.Integer(&n) && c.Literal("/") && c.Name(&name) &&
                        name == "satashare")
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_SATA, "/volumeSATA%d/satashare", n);
    if (Cursor c(path); c.Literal("/volumeSATA/satashare") && c.Integer(&a) && c.Literal("-") && c.Integer(&b))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_SATA, "/volumeSATA/satashare%d-%d", a, b);
    if (Cursor c(path); c.Literal("/volumeSATA/satashare"))
        return VOLUME_ROOT_FOUND(VOLUME_TYPE_SATA, "/volumeSATA/satashare");
    return false;
}

}  // namespace

extern "C" int TARQVolumePathRootGet(const char *path, VOLUME_ROOT_INFO *root) {
    if (path == nullptr || root == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    return Match(path, root) ? 0 : -1;
}
