// Generated records and temporary files for the micro-benchmarks: fixed seeds, so every run
// measures the same data.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace micro {

// Record shapes. Every line ends in CR LF, so a sorted copy has the input's size.
enum class Shape {
    Rec100,  // 10 random printable characters of key, filler to 100 bytes
    Text,    // 1-120 random printable characters
    Folded,  // 10 letters of either case, then 30 filler
    Int,     // an integer of 1-11 digits right-aligned in 12 columns, then 60 filler
    Float,   // a float in fixed or exponent form in 14 columns, then 40 filler
};

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    uint64_t Below(uint64_t n) { return Next() % n; }
    char Printable() { return static_cast<char>('!' + Below(94)); }  // no blank, so no trimming

private:
    uint64_t s_;
};

inline void AppendFiller(std::string& out, Rng& r, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>('a' + r.Below(26));
}

// One line of the shape, line end included.
inline void AppendLine(std::string& out, Shape shape, Rng& r) {
    char buf[64];
    switch (shape) {
        case Shape::Rec100:
            for (int i = 0; i < 10; ++i) out += r.Printable();
            AppendFiller(out, r, 88);
            break;
        case Shape::Text: {
            const int n = 1 + static_cast<int>(r.Below(120));
            for (int i = 0; i < n; ++i) out += r.Printable();
            break;
        }
        case Shape::Folded:
            for (int i = 0; i < 10; ++i) {
                const char c = static_cast<char>('a' + r.Below(26));
                out += r.Below(2) ? static_cast<char>(c - 32) : c;
            }
            AppendFiller(out, r, 30);
            break;
        case Shape::Int: {
            const int digits = 1 + static_cast<int>(r.Below(11));
            uint64_t limit = 1;
            for (int i = 0; i < digits; ++i) limit *= 10;
            const int64_t v = static_cast<int64_t>(r.Below(limit)) * (r.Below(2) ? -1 : 1);
            std::snprintf(buf, sizeof buf, "%12" PRId64, v);
            out += buf;
            AppendFiller(out, r, 60);
            break;
        }
        case Shape::Float: {
            const double mant = static_cast<double>(r.Below(10000000)) / 1000.0;
            const int exp = static_cast<int>(r.Below(21)) - 10;
            if (r.Below(2))
                std::snprintf(buf, sizeof buf, "%14.3f", r.Below(2) ? -mant : mant);
            else
                std::snprintf(buf, sizeof buf, "%14.6e", (r.Below(2) ? -mant : mant) * std::pow(10.0, exp));
            out.append(buf, 14);
            AppendFiller(out, r, 40);
            break;
        }
    }
    out += "\r\n";
}

inline std::string MakeLines(Shape shape, uint64_t lines, uint64_t seed = 1) {
    Rng r(seed);
    std::string out;
    out.reserve(lines * 64);
    for (uint64_t i = 0; i < lines; ++i) AppendLine(out, shape, r);
    return out;
}

inline std::string TempDirName() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A temporary file holding `data`, removed with the object.
class TempFile {
public:
    TempFile(const std::string& tag, const std::string& data) {
        path_ = TempDirName() + "/" + tag + ".XXXXXX";
        const int fd = ::mkstemp(path_.data());
        if (fd < 0) throw std::runtime_error("cannot create " + path_);
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("cannot write " + path_);
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace micro
