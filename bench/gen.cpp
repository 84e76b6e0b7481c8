// Workload generator for the side-by-side benchmark (bench/run).
//
//   merva_gen WORKLOAD FILE [--bytes SIZE | --lines N] [--seed S] [--distinct N]
//
// Writes printable ASCII only (32..126, so never a tab, a CR inside a line or the \x01 the GNU
// commands use as field separator): with that alphabet a shorter field always sorts before a longer
// one with the same start both here and in GNU sort, so the two programs must agree byte for byte.
// The output is a function of (workload, size, seed) alone: its own PRNG and formatting, no
// std::*_distribution, whose results differ between library versions.
//
// On success it prints one line to standard output:
//   gen=<version> workload=<w> seed=<s> lines=<n> bytes=<b> maxrec=<r>
// where maxrec is the longest record in memory (line end counted as one '\n'), i.e. the -r value.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kVersion = "6";

// xoshiro256**, seeded through splitmix64: fast, and identical output on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform enough in [0, n) for n far below 2^32 (multiply-shift, no division).
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(((Next() >> 32) * n) >> 32); }
  // n random printable characters; four per 64-bit draw.
  void Printable(char* out, size_t n) {
    while (n >= 4) {
      uint64_t r = Next();
      for (int k = 0; k < 4; ++k, r >>= 16) *out++ = static_cast<char>(32 + (((r & 0xffff) * 95) >> 16));
      n -= 4;
    }
    if (n) {
      uint64_t r = Next();
      for (; n; --n, r >>= 16) *out++ = static_cast<char>(32 + (((r & 0xffff) * 95) >> 16));
    }
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Buffered writer to a file descriptor in 4 MiB blocks.
class Out {
 public:
  explicit Out(int fd) : fd_(fd), buf_(kSize) {}
  // Room for one line of at most kMaxLine bytes; call Commit with what was written.
  char* Reserve() {
    if (used_ + kMaxLine > kSize) Flush();
    return buf_.data() + used_;
  }
  void Commit(size_t n) {
    used_ += n;
    total_ += n;
    ++lines_;
  }
  void Flush() {
    size_t off = 0;
    while (off < used_) {
      ssize_t w = ::write(fd_, buf_.data() + off, used_ - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        std::perror("merva_gen: write");
        std::exit(1);
      }
      off += static_cast<size_t>(w);
    }
    used_ = 0;
  }
  uint64_t total() const { return total_; }
  uint64_t lines() const { return lines_; }
  static constexpr size_t kMaxLine = 320;

 private:
  static constexpr size_t kSize = 4u << 20;
  int fd_;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t total_ = 0;
  uint64_t lines_ = 0;
};

// Filler text is copied from a random pool at a random offset: varied, and far cheaper than
// drawing every byte, which matters for the 1 GB files.
class Filler {
 public:
  explicit Filler(Rng& rng) : pool_(kPool + kMaxPut) { rng.Printable(pool_.data(), pool_.size()); }
  // At most kMaxPut bytes.
  void Put(Rng& rng, char* out, size_t n) const { std::memcpy(out, pool_.data() + rng.Below(kPool), n); }
  static constexpr size_t kMaxPut = 256;

 private:
  static constexpr uint32_t kPool = 1u << 16;  // stays in L2: a cache miss per line would dominate
  std::vector<char> pool_;
};

struct Options {
  std::string workload;
  std::string file;
  uint64_t bytes = 0;
  uint64_t lines = 0;
  uint64_t seed = 1;
  uint32_t distinct = 100;
};

[[noreturn]] void Usage(const char* why) {
  if (why) std::fprintf(stderr, "merva_gen: %s\n", why);
  std::fprintf(stderr,
               "usage: merva_gen rec100|text|short|int|multi|keys3|float|dups|log FILE [--bytes SIZE[K|M|G]] [--lines N]\n"
               "                 [--seed S] [--distinct N]\n"
               "       merva_gen --version\n");
  std::exit(2);
}

uint64_t ParseSize(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || end == s) Usage("bad size");
  uint64_t mul = 1;
  switch (*end) {
    case 'k': case 'K': mul = 1ULL << 10; ++end; break;
    case 'm': case 'M': mul = 1ULL << 20; ++end; break;
    case 'g': case 'G': mul = 1ULL << 30; ++end; break;
    default: break;
  }
  if (*end) Usage("bad size");
  return v * mul;
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> pos;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage("missing value");
      return argv[++i];
    };
    if (a == "--bytes") o.bytes = ParseSize(value());
    else if (a == "--lines") o.lines = ParseSize(value());
    else if (a == "--seed") o.seed = ParseSize(value());
    else if (a == "--distinct") o.distinct = static_cast<uint32_t>(ParseSize(value()));
    else if (a == "--version") { std::printf("%s\n", kVersion); std::exit(0); }
    else if (a.size() > 1 && a[0] == '-') Usage("unknown option");
    else pos.push_back(a);
  }
  if (pos.size() != 2) Usage(nullptr);
  o.workload = pos[0];
  o.file = pos[1];
  if (!o.bytes && !o.lines) Usage("give --bytes or --lines");
  if (o.distinct == 0) Usage("--distinct must be at least 1");
  return o;
}

// Writes v (with its '-') right-aligned into out[0..width), blanks before; the caller keeps it narrow enough.
void RightAligned(char* out, int width, bool negative, uint64_t v) {
  char tmp[24];
  int n = 0;
  do { tmp[n++] = static_cast<char>('0' + v % 10); v /= 10; } while (v);
  if (negative) tmp[n++] = '-';
  int pad = width - n;
  std::memset(out, ' ', static_cast<size_t>(pad));
  for (int k = 0; k < n; ++k) out[pad + k] = tmp[n - 1 - k];
}

uint64_t Pow10(int e) {
  uint64_t p = 1;
  while (e--) p *= 10;
  return p;
}

// A float field of exactly 14 characters, right-aligned. At most 7 significant digits, so
// different values stay different as doubles and as long doubles (GNU -g parses long double).
void FloatField(Rng& rng, char* out) {
  char s[32];
  int n = 0;
  const bool neg = rng.Below(2);
  const uint32_t m = rng.Below(10000000);  // mantissa digits
  if (neg && m) s[n++] = '-';
  if (rng.Below(4) == 0) {
    // d.dddddde+XX
    char d[8];
    int nd = 0;
    uint32_t v = m;
    do { d[nd++] = static_cast<char>('0' + v % 10); v /= 10; } while (v);
    s[n++] = d[nd - 1];
    s[n++] = '.';
    for (int k = nd - 2; k >= 0; --k) s[n++] = d[k];
    if (nd == 1) s[n++] = '0';
    s[n++] = 'e';
    const int e = static_cast<int>(rng.Below(41)) - 20;
    s[n++] = e < 0 ? '-' : '+';
    const int ae = e < 0 ? -e : e;
    s[n++] = static_cast<char>('0' + ae / 10);
    s[n++] = static_cast<char>('0' + ae % 10);
  } else {
    // fixed point with 0..4 decimals
    const int dec = static_cast<int>(rng.Below(5));
    const uint64_t p = Pow10(dec);
    const uint64_t ip = m / p, fp = m % p;
    char d[24];
    int nd = 0;
    uint64_t v = ip;
    do { d[nd++] = static_cast<char>('0' + v % 10); v /= 10; } while (v);
    while (nd) s[n++] = d[--nd];
    if (dec) {
      s[n++] = '.';
      for (int k = dec - 1; k >= 0; --k) s[n++] = static_cast<char>('0' + (fp / Pow10(k)) % 10);
    }
  }
  std::memset(out, ' ', static_cast<size_t>(14 - n));
  std::memcpy(out + 14 - n, s, static_cast<size_t>(n));
}

// A float field of exactly 24 characters, right-aligned, "-d.ddd...de-XXX": 1 to 15 significant
// digits (so that different values stay different as doubles and as long doubles) and an
// exponent of -300..300, so that neither the digits nor the exponent alone decide the order.
void WideFloatField(Rng& rng, char* out) {
  char s[32];
  int n = 0;
  const int nd = 1 + static_cast<int>(rng.Below(15));
  if (rng.Below(2)) s[n++] = '-';
  s[n++] = static_cast<char>('1' + rng.Below(9));
  if (nd > 1) s[n++] = '.';
  for (int k = 1; k < nd; ++k) s[n++] = static_cast<char>('0' + rng.Below(10));
  s[n++] = rng.Below(2) ? 'E' : 'e';
  const int e = static_cast<int>(rng.Below(601)) - 300;
  s[n++] = e < 0 ? '-' : '+';
  const int ae = e < 0 ? -e : e;
  s[n++] = static_cast<char>('0' + ae / 100);
  s[n++] = static_cast<char>('0' + ae / 10 % 10);
  s[n++] = static_cast<char>('0' + ae % 10);
  std::memset(out, ' ', static_cast<size_t>(24 - n));
  std::memcpy(out + 24 - n, s, static_cast<size_t>(n));
}

// "YYYY-MM-DD hh:mm:ss.mmm" (23 characters) for a count of milliseconds since 1970-01-01.
void Timestamp(uint64_t ms, char* out) {
  const uint64_t msec = ms % 1000, secs = ms / 1000;
  const uint64_t sod = secs % 86400;
  // days to a civil date (proleptic Gregorian), era by era of 400 years
  const int64_t z = static_cast<int64_t>(secs / 86400) + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  // digits written by hand: snprintf per line would be the generator's main cost
  auto put = [&out](int64_t v, int width, char after) {
    for (int k = width - 1; k >= 0; --k, v /= 10) out[k] = static_cast<char>('0' + v % 10);
    out += width;
    if (after) *out++ = after;
  };
  put(y, 4, '-');
  put(m, 2, '-');
  put(d, 2, ' ');
  put(static_cast<int64_t>(sod / 3600), 2, ':');
  put(static_cast<int64_t>(sod / 60 % 60), 2, ':');
  put(static_cast<int64_t>(sod % 60), 2, '.');
  put(static_cast<int64_t>(msec), 3, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  uint64_t h = 1469598103934665603ULL;  // each workload its own stream for the same seed
  for (char c : o.workload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  Rng rng(o.seed ^ h);

  enum class W { kRec100, kText, kShort, kInt, kMulti, kKeys3, kFloat, kDups, kLog } w;
  if (o.workload == "rec100") w = W::kRec100;
  else if (o.workload == "text") w = W::kText;
  else if (o.workload == "short") w = W::kShort;
  else if (o.workload == "float") w = W::kFloat;
  else if (o.workload == "int") w = W::kInt;
  else if (o.workload == "multi") w = W::kMulti;
  else if (o.workload == "keys3") w = W::kKeys3;
  else if (o.workload == "dups") w = W::kDups;
  else if (o.workload == "log") w = W::kLog;
  else Usage("unknown workload");

  const int fd = ::open(o.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(o.file.c_str());
    return 1;
  }
  Out out(fd);
  const Filler filler(rng);

  // Small pools of keys for the workloads that want many equal keys.
  constexpr int kMultiPool = 64;
  std::vector<std::string> pool;
  const int npool = w == W::kDups ? static_cast<int>(o.distinct) : w == W::kMulti ? kMultiPool : 0;
  const size_t keylen = w == W::kDups ? 10 : 8;
  while (static_cast<int>(pool.size()) < npool) {
    std::string k(keylen, ' ');
    rng.Printable(k.data(), keylen);
    pool.push_back(k);  // a repeat is harmless: it only makes one key more frequent
  }

  uint64_t clock = 1798761600000ULL;  // 2027-01-01 00:00:00.000, in milliseconds
  static const char* const kLevels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};

  uint64_t maxrec = 0;
  auto done = [&] { return o.lines ? out.lines() >= o.lines : out.total() >= o.bytes; };
  while (!done()) {
    char* p = out.Reserve();
    size_t n = 0;
    switch (w) {
      case W::kRec100:  // 10-char key, 88 filler, CR LF
        rng.Printable(p, 10);
        filler.Put(rng, p + 10, 88);
        p[98] = '\r';
        p[99] = '\n';
        n = 100;
        break;
      case W::kText: {  // 1..120 random characters, LF
        const size_t len = 1 + rng.Below(120);
        rng.Printable(p, len);
        p[len] = '\n';
        n = len + 1;
        break;
      }
      case W::kShort: {  // 1..16 random characters, LF: the per-line costs dominate
        const size_t len = 1 + rng.Below(16);
        rng.Printable(p, len);
        p[len] = '\n';
        n = len + 1;
        break;
      }
      case W::kFloat: {  // 24-column float, always with an exponent, 40 filler, LF
        WideFloatField(rng, p);
        filler.Put(rng, p + 24, 40);
        p[64] = '\n';
        n = 65;
        break;
      }
      case W::kInt: {  // 12-column right-aligned integer of 1..11 digits, 60 filler, LF
        const int digits = 1 + static_cast<int>(rng.Below(11));
        const uint64_t lo = digits == 1 ? 0 : Pow10(digits - 1);
        const uint64_t span = Pow10(digits) - lo;
        const uint64_t v = lo + (rng.Next() % span);
        RightAligned(p, 12, v != 0 && rng.Below(2), v);
        filler.Put(rng, p + 12, 60);
        p[72] = '\n';
        n = 73;
        break;
      }
      case W::kMulti: {  // 1-8 descending text, 9-11 case-insensitive, 12-25 float, 40 filler
        std::memcpy(p, pool[rng.Below(kMultiPool)].data(), 8);
        for (int k = 0; k < 3; ++k) {
          const uint32_t r = rng.Below(52);  // letters only: A-Z and a-z fold the same in both sorts
          p[8 + k] = static_cast<char>(r < 26 ? 'A' + r : 'a' + (r - 26));
        }
        FloatField(rng, p + 11);
        filler.Put(rng, p + 25, 40);
        p[65] = '\n';
        n = 66;
        break;
      }
      case W::kKeys3: {  // 1-3 case-insensitive, 4-9 integer, 10-23 float, 276 filler, LF
        // Few enough values that each key often ties and the next one decides.
        for (int k = 0; k < 3; ++k) {
          const uint32_t r = rng.Below(52);
          p[k] = static_cast<char>(r < 26 ? 'A' + r : 'a' + (r - 26));
        }
        const uint64_t v = rng.Below(1000);
        RightAligned(p + 3, 6, v != 0 && rng.Below(2), v);
        FloatField(rng, p + 9);
        filler.Put(rng, p + 23, 138);
        filler.Put(rng, p + 161, 138);
        p[299] = '\n';
        n = 300;
        break;
      }
      case W::kDups: {  // 10-char key from a pool, 10..90 filler, LF
        std::memcpy(p, pool[rng.Below(o.distinct)].data(), 10);
        const size_t len = 10 + rng.Below(81);
        filler.Put(rng, p + 10, len);
        p[10 + len] = '\n';
        n = 11 + len;
        break;
      }
      case W::kLog: {  // 23-char timestamp, level, 20..120 filler, LF; 1 line in 50 late
        // The clock moves 0-2 ms a line, so equal timestamps are common; a late line carries a
        // time up to 10 s before the lines around it, as a buffered writer's would.
        clock += rng.Below(3);
        const uint64_t t = rng.Below(50) == 0 ? clock - rng.Below(10000) : clock;
        Timestamp(t, p);
        p[23] = ' ';
        std::memcpy(p + 24, kLevels[rng.Below(6)], 5);
        p[29] = ' ';
        const size_t len = 20 + rng.Below(101);
        filler.Put(rng, p + 30, len);
        p[30 + len] = '\n';
        n = 31 + len;
        break;
      }
    }
    // in memory, a CR LF pair is one '\n'
    const uint64_t rec = n - (n >= 2 && p[n - 2] == '\r' ? 1 : 0);
    if (rec > maxrec) maxrec = rec;
    out.Commit(n);
  }
  out.Flush();
  if (::close(fd) != 0) {
    std::perror("merva_gen: close");
    return 1;
  }
  std::printf("gen=%s workload=%s seed=%llu lines=%llu bytes=%llu maxrec=%llu\n", kVersion,
              o.workload.c_str(), static_cast<unsigned long long>(o.seed),
              static_cast<unsigned long long>(out.lines()), static_cast<unsigned long long>(out.total()),
              static_cast<unsigned long long>(maxrec));
  return 0;
}
