/*
 * Writes ZIP archives entry by entry and reads them back through libarchive. A written entry is
 * either compressed in memory by the pool or streamed straight into the archive, after which its
 * local header is patched. Pending keeps pooled results in the order of the add calls, so only the
 * calling thread touches the file, the offset and the entry list. finish() turns that list into
 * the central directory and has to come last. Reader takes the names from its own parse of that
 * directory and the data from libarchive, so next() must select an entry before its data is read.
 */
#include "utils/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace corvane::zip {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFourGiB = 0x100000000ull;
// In a 32-bit ZIP field this value says that the real one is in a ZIP64 field, so offsets are
// compared with it by >= and not by >.
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
// Files at least this large are compressed as a stream (in blocks by several threads) instead of in
// memory on one worker.
constexpr uint64_t kStreamedFile = 4u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr uint32_t kXzPreset = 6;

AppError zip_error(std::string message) {
  return AppError("ZIP_ERROR", std::move(message));
}

AppError errno_error() {
  return io_error(std::error_code(errno, std::system_category()));
}

constexpr std::string_view kTooLarge = "Large file option has not been set";

AppError too_large() {
  return zip_error(std::string(kTooLarge));
}

// A failure of one entry; the refusal of a large file names the entry.
AppError for_entry(const AppError& e, std::string_view name) {
  // Matches the bare message only, so an error that already carries a name passes through a second
  // call unchanged.
  if (e.code == "ZIP_ERROR" && e.message == kTooLarge)
    return zip_error(std::string(kTooLarge) + ": " + std::string(name));
  return e;
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

uint16_t version_needed(Method m, bool zip64) {
  // Versions are stored times ten: 63 stands for 6.3. ZIP64 needs at least 45, which raises
  // deflate from 20 but leaves XZ at 63.
  uint16_t v = m == Method::Xz ? 63 : m == Method::Deflate ? 20 : 10;
  return zip64 ? std::max<uint16_t>(v, 45) : v;
}

using ReadFn = std::function<std::size_t(char* buf, std::size_t cap)>;  // 0 at the end
using WriteFn = std::function<void(const char* data, std::size_t n)>;

// The CRC and `usize` cover the bytes before compression, `csize` those after it. All three start
// at zero, the right result for an empty stored entry.
struct Digest {
  uint32_t crc = 0;
  uint64_t usize = 0;
  uint64_t csize = 0;
};

// The compressors of one worker, kept across entries (an XZ encoder at preset 6 holds ~94 MB).
struct Codecs {
  lzma_stream xz = LZMA_STREAM_INIT;
  z_stream deflate{};
  // Tells whether deflateInit2 has succeeded, so that the destructor ends only a stream that was
  // set up and later entries can reset it.
  bool deflate_ready = false;
  std::vector<char> in = std::vector<char>(kChunk);
  std::vector<char> out = std::vector<char>(kChunk);

  Codecs() = default;
  // zlib's and liblzma's internal state belongs to exactly one stream struct; a copy would free it
  // twice.
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;
  ~Codecs() {
    lzma_end(&xz);
    if (deflate_ready) deflateEnd(&deflate);
  }
};

// Every method reads its input through here, so the CRC, the size and the limit are kept in one
// place. The limit is tested on bytes really read, which also catches a file that grows after its
// size was taken. `buf` must hold kChunk bytes.
std::size_t read_counted(const ReadFn& read, char* buf, Digest& d) {
  std::size_t n = read(buf, kChunk);
  d.crc = static_cast<uint32_t>(crc32_z(d.crc, reinterpret_cast<const Bytef*>(buf), n));
  d.usize += n;
  if (d.usize >= kFourGiB) throw too_large();
  return n;
}

void emit(const WriteFn& write, const char* data, std::size_t n, Digest& d) {
  if (n == 0) return;
  write(data, n);
  d.csize += n;
}

// Expects an encoder that is already set up in `s`, single- or multi-threaded, and borrows only
// the buffers of `c`. Output is handed on when the buffer is full or the stream ends, not after
// each call.
Digest compress_xz(lzma_stream& s, const ReadFn& read, const WriteFn& write, Codecs& c) {
  Digest d;
  lzma_action action = LZMA_RUN;
  s.next_in = nullptr;
  s.avail_in = 0;
  s.next_out = reinterpret_cast<uint8_t*>(c.out.data());
  s.avail_out = c.out.size();
  for (;;) {
    if (s.avail_in == 0 && action == LZMA_RUN) {
      std::size_t n = read_counted(read, c.in.data(), d);
      s.next_in = reinterpret_cast<const uint8_t*>(c.in.data());
      s.avail_in = n;
      // An empty read is the end of input. From then on the action stays LZMA_FINISH, as liblzma
      // requires, and the loop only collects the remaining output.
      if (n == 0) action = LZMA_FINISH;
    }
    lzma_ret r = lzma_code(&s, action);
    if (s.avail_out == 0 || r == LZMA_STREAM_END) {
      emit(write, c.out.data(), c.out.size() - s.avail_out, d);
      s.next_out = reinterpret_cast<uint8_t*>(c.out.data());
      s.avail_out = c.out.size();
    }
    if (r == LZMA_STREAM_END) return d;
    if (r != LZMA_OK) throw zip_error("i/o error: XZ compression failed (" + std::to_string(r) + ")");
  }
}

// `threads` matters for XZ only; stored and deflated entries are processed on the calling thread.
// Input and output pass through the callbacks in pieces, so memory use does not depend on the size
// of the entry unless `write` collects it.
Digest compress(Method method, const ReadFn& read, const WriteFn& write, Codecs& c, unsigned threads) {
  if (method == Method::Stored) {
    Digest d;
    while (std::size_t n = read_counted(read, c.in.data(), d)) emit(write, c.in.data(), n, d);
    return d;
  }
  if (method == Method::Xz) {
    if (threads > 1) {
      // The threaded encoder lives for one entry and is freed on both ways out, unlike `c.xz`,
      // whose memory liblzma reuses at the next set-up.
      lzma_stream s = LZMA_STREAM_INIT;
      lzma_mt mt{};
      mt.threads = threads;
      // Input is cut into blocks of 8 MiB that are compressed independently, so a file of 20 MiB
      // can keep at most three threads busy.
      mt.block_size = 8u << 20;
      mt.preset = kXzPreset;
      mt.check = LZMA_CHECK_CRC64;
      if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK) {
        lzma_end(&s);
        throw zip_error("i/o error: XZ encoder cannot be set up");
      }
      try {
        Digest d = compress_xz(s, read, write, c);
        lzma_end(&s);
        return d;
      } catch (...) {
        lzma_end(&s);
        throw;
      }
    }
    if (lzma_easy_encoder(&c.xz, kXzPreset, LZMA_CHECK_CRC64) != LZMA_OK)
      throw zip_error("i/o error: XZ encoder cannot be set up");
    return compress_xz(c.xz, read, write, c);
  }
  // Raw deflate.
  if (!c.deflate_ready) {
    // The negative window size asks for raw deflate without zlib header and trailer, which is the
    // form a ZIP entry holds; its checksum is the CRC in the headers.
    if (deflateInit2(&c.deflate, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw zip_error("i/o error: deflate cannot be set up");
    c.deflate_ready = true;
  } else {
    deflateReset(&c.deflate);
  }
  z_stream& z = c.deflate;
  Digest d;
  int flush = Z_NO_FLUSH;
  z.avail_in = 0;
  for (;;) {
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      std::size_t n = read_counted(read, c.in.data(), d);
      z.next_in = reinterpret_cast<Bytef*>(c.in.data());
      z.avail_in = static_cast<uInt>(n);
      if (n == 0) flush = Z_FINISH;
    }
    z.next_out = reinterpret_cast<Bytef*>(c.out.data());
    z.avail_out = static_cast<uInt>(c.out.size());
    int r = ::deflate(&z, flush);
    // Z_BUF_ERROR only means that no progress was possible in this call, so it does not end the
    // loop; the next round brings new input or output space.
    if (r == Z_STREAM_ERROR) throw zip_error("i/o error: deflate failed");
    emit(write, c.out.data(), c.out.size() - z.avail_out, d);
    if (r == Z_STREAM_END) return d;
  }
}

// Reads from the descriptor's current position and does not own it: the caller keeps it open as
// long as the function is in use. A read interrupted by a signal is repeated.
ReadFn read_fd(int fd) {
  return [fd](char* buf, std::size_t cap) -> std::size_t {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw errno_error();
    }
  };
}

ReadFn read_bytes(std::string_view data) {
  // std::function can be copied; the shared position lets all copies continue at the same place.
  // The bytes themselves are only viewed and must outlive the function.
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](char* buf, std::size_t cap) {
    std::size_t n = std::min(cap, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

int open_input(const fs::path& file, uint64_t* size) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errno_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before close, which may overwrite errno.
    AppError e = errno_error();
    ::close(fd);
    throw e;
  }
  if (static_cast<uint64_t>(st.st_size) >= kFourGiB) {
    ::close(fd);
    throw too_large();
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// A fixed set of threads, each with its own compressors.
class Pool {
 public:
  explicit Pool(unsigned n) : codecs_(n) {
    // Threads start in the constructor body, when the mutex, condition and queue declared after
    // `threads_` already exist.
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so that a worker between testing the condition and falling asleep
      // cannot miss the wake-up.
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void(Codecs&)> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run(unsigned index) {
    for (;;) {
      std::function<void(Codecs&)> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Tested instead of `stop_`: after a stop the workers still empty the queue, so each
        // posted task runs before the destructor returns.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so tasks overlap; each thread uses only the compressors at its own
      // index. An exception leaving a task would end the program, which is why submit catches them
      // all.
      task(codecs_[index]);
    }
  }

  std::vector<Codecs> codecs_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(Codecs&)>> queue_;
  bool stop_ = false;
};

struct Compressed {
  std::string data;
  Digest digest;
};

}  // namespace

// Packs UTC time into the two 16-bit DOS fields. Seconds are halved to fit 5 bits and the year
// counts from 1980 in 7 bits, hence the limit 2107. 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 6DAF
// hex; 2024-03-05 gives 44 << 9 | 3 << 5 | 5 = 5865 hex. Dates out of range yield a default
// DosTime.
DosTime dos_time(std::time_t t) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107) return DosTime{};
  DosTime d;
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<uint16_t>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

struct Writer::Impl {
  // What finish() needs to repeat about an entry already written; `offset` is where its local
  // header begins.
  struct Central {
    std::string name;
    Method method;
    Digest digest;
    uint64_t offset;
  };
  // An entry handed to the pool whose bytes have no place in the archive yet; the offset is
  // settled when write_front writes it.
  struct Pending {
    std::string name;
    Method method;
    std::future<Compressed> result;
  };

  int fd = -1;
  std::string buf;
  // Counts all bytes accepted, including those still in `buf`, so it is the archive position of
  // the next byte even before a flush.
  uint64_t offset = 0;
  DosTime time;
  unsigned workers;
  Codecs codecs;  // the caller's own, for streamed entries
  std::unique_ptr<Pool> pool;
  std::deque<Pending> pending;
  std::vector<Central> entries;
  bool finished = false;

  void write(const char* p, std::size_t n) {
    buf.append(p, n);
    offset += n;
    if (buf.size() >= kChunk) flush();
  }
  void write(const std::string& s) { write(s.data(), s.size()); }
  void flush() {
    write_all(fd, buf);
    buf.clear();
  }

  // Builds the 30 fixed bytes and the name. `at` affects only the version field. Flag 0800 hex
  // marks a name that is not plain ASCII as UTF-8.
  std::string local_header(const std::string& name, Method method, const Digest& d, uint64_t at) const {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, version_needed(method, at >= kMax32));
    put16(h, is_ascii(name) ? 0 : 0x0800);
    put16(h, static_cast<uint16_t>(method));
    put16(h, time.time);
    put16(h, time.date);
    put32(h, d.crc);
    put32(h, static_cast<uint32_t>(d.csize));
    put32(h, static_cast<uint32_t>(d.usize));
    put16(h, static_cast<uint16_t>(name.size()));
    put16(h, 0);
    h += name;
    return h;
  }

  void check_name(std::string_view name) const {
    // The headers store the name's length in 16 bits.
    if (name.size() > 0xFFFF) throw zip_error("invalid Zip archive: file name too long");
    if (finished) throw zip_error("invalid Zip archive: the archive is finished");
  }

  void write_compressed(std::string name, Method method, const Compressed& c) {
    if (c.digest.csize >= kMax32) throw too_large();
    uint64_t at = offset;
    // Size and CRC are known here, so the header is right at once and needs no patch.
    write(local_header(name, method, c.digest, at));
    write(c.data.data(), c.data.size());
    entries.push_back({std::move(name), method, c.digest, at});
  }

  void write_front() {
    // Removed from the queue before the result is fetched, so an entry that fails is not tried
    // again by a later drain.
    Pending p = std::move(pending.front());
    pending.pop_front();
    try {
      // Blocks until the worker is done and rethrows here what the task threw, on the caller's
      // thread. An error can therefore surface in a later add call or in finish(), which is why it
      // is tied to the entry's name.
      Compressed c = p.result.get();
      write_compressed(p.name, p.method, c);
    } catch (const AppError& e) {
      throw for_entry(e, p.name);
    }
  }
  void drain() {
    while (!pending.empty()) write_front();
  }

  // Queues the entry before posting the job, which fixes its place in the archive whatever job
  // ends first. Results are then written until at most twice as many entries as workers wait, 8
  // for 4 workers; this bounds the memory they hold and slows down a caller that adds faster than
  // the pool compresses.
  void submit(std::string name, Method method, std::function<Compressed(Codecs&)> work) {
    auto promise = std::make_shared<std::promise<Compressed>>();
    pending.push_back({std::move(name), method, promise->get_future()});
    pool->post([promise, work = std::move(work)](Codecs& c) {
      try {
        promise->set_value(work(c));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    while (pending.size() > 2 * static_cast<std::size_t>(workers)) write_front();
  }

  // Writes an entry straight from `read`, then puts the sizes and CRC into its local header.
  void stream(std::string name, Method method, const ReadFn& read, unsigned threads) {
    // Earlier entries must be in the file first: they come before this one, and `offset` is only
    // right once they are written.
    drain();
    uint64_t at = offset;
    std::string header = local_header(name, method, Digest{}, at);
    write(header);
    Digest d;
    try {
      d = compress(
          method, read, [this](const char* p, std::size_t n) { write(p, n); }, codecs, threads);
      if (d.csize >= kMax32) throw too_large();
    } catch (const AppError& e) {
      throw for_entry(e, name);
    }
    // The header may still be in the buffer. Patching first would let the later flush put the
    // zeros back over the new values.
    flush();
    std::string fields;
    put32(fields, d.crc);
    put32(fields, static_cast<uint32_t>(d.csize));
    put32(fields, static_cast<uint32_t>(d.usize));
    // CRC and sizes begin at byte 14 of the header, after 4 bytes of signature and five 16-bit
    // fields. pwrite leaves the file position at the end, where the next flush continues.
    if (::pwrite(fd, fields.data(), fields.size(), static_cast<off_t>(at + 14)) != 12) throw errno_error();
    entries.push_back({std::move(name), method, d, at});
  }
};

Writer::Writer(const fs::path& path, WriterOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (impl_->fd < 0) throw errno_error();
  impl_->time = dos_time(options.mtime ? *options.mtime : std::time(nullptr));
  impl_->workers = std::max(1u, options.workers);
  // A single worker gets no pool; its entries are streamed on the calling thread.
  if (impl_->workers > 1) impl_->pool = std::make_unique<Pool>(impl_->workers);
}

// Does not finish the archive: without an earlier finish() there is no central directory and
// buffered bytes are dropped.
Writer::~Writer() {
  if (impl_->pool) {
    // Let running jobs end before their results go away.
    impl_->pool.reset();
  }
  if (impl_->fd >= 0) ::close(impl_->fd);
}

void Writer::add_bytes(std::string_view name, std::string data, Method method) {
  impl_->check_name(name);
  if (!impl_->pool) {
    impl_->stream(std::string(name), method, read_bytes(data), 1);
    return;
  }
  // The job outlives this call and std::function needs a copyable callable, so the bytes are held
  // through a shared pointer.
  auto shared = std::make_shared<std::string>(std::move(data));
  impl_->submit(std::string(name), method, [shared, method](Codecs& c) {
    Compressed out;
    out.digest = compress(
        method, read_bytes(*shared), [&](const char* p, std::size_t n) { out.data.append(p, n); }, c, 1);
    return out;
  });
}

void Writer::add_file(std::string_view name, const fs::path& file, Method method) {
  uint64_t size = 0;
  int fd = -1;
  try {
    fd = open_input(file, &size);
  } catch (const AppError& e) {
    throw for_entry(e, name);
  }
  add_fd(name, UniqueFd(fd), method);
}

// Reads from the descriptor's current position. Below 4 MiB a file goes to the pool; from 4 MiB
// on, or without a pool, it is streamed. The size from fstat picks the way and the reserve, while
// the sizes in the headers come from the bytes read.
void Writer::add_fd(std::string_view name, UniqueFd file, Method method) {
  impl_->check_name(name);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw errno_error();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size >= kFourGiB) throw for_entry(too_large(), name);
  if (impl_->pool) {
    if (size < kStreamedFile) {
      // Open from here on: a file removed meanwhile is still read whole.
      auto in = std::make_shared<UniqueFd>(std::move(file));
      impl_->submit(std::string(name), method, [in, method, size](Codecs& c) {
        Compressed out;
        out.data.reserve(static_cast<std::size_t>(size / 2));
        out.digest = compress(
            method, read_fd(in->get()), [&](const char* p, std::size_t n) { out.data.append(p, n); }, c, 1);
        return out;
      });
      return;
    }
    // Waits for the pool to run out of work, so the encoder's own threads do not compete with it.
    impl_->drain();
  }
  impl_->stream(std::string(name), method, read_fd(file.get()), impl_->workers);
}

void Writer::finish() {
  Impl& w = *impl_;
  if (w.finished) return;
  w.drain();
  uint64_t cd_offset = w.offset;
  for (const Impl::Central& e : w.entries) {
    // Only the offset can move to the extra field here. It then takes 12 bytes, 4 for id and
    // length and 8 for the value, and the 32-bit field below gets the marker.
    bool zip64 = e.offset >= kMax32;
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 8);
      put64(extra, e.offset);
    }
    std::string h;
    put32(h, 0x02014b50);
    put16(h, (3 << 8) | 63);  // made by: Unix, 6.3
    put16(h, version_needed(e.method, zip64));
    put16(h, is_ascii(e.name) ? 0 : 0x0800);
    put16(h, static_cast<uint16_t>(e.method));
    put16(h, w.time.time);
    put16(h, w.time.date);
    put32(h, e.digest.crc);
    put32(h, static_cast<uint32_t>(e.digest.csize));
    put32(h, static_cast<uint32_t>(e.digest.usize));
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, static_cast<uint16_t>(extra.size()));
    put16(h, 0);               // comment
    put16(h, 0);               // disk
    put16(h, 0);               // internal attributes
    put32(h, 0100644u << 16);  // a regular file, rw-r--r--
    put32(h, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
    h += e.name;
    h += extra;
    w.write(h);
  }
  // Taken before the end records are written, as they are not part of the directory.
  uint64_t cd_size = w.offset - cd_offset;
  uint64_t count = w.entries.size();
  std::string end;
  // Holds from exactly 65535 entries on, because FFFF hex in the ordinary record already means
  // "see ZIP64".
  if (count >= 0xFFFF || cd_offset >= kMax32 || cd_size >= kMax32) {
    uint64_t record_at = w.offset;
    put32(end, 0x06064b50);
    // The record's length without its signature and this field: 56 - 12 = 44.
    put64(end, 44);
    put16(end, (3 << 8) | 63);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cd_size);
    put64(end, cd_offset);
    // The locator, 20 bytes directly before the ordinary end record, through which a reader finds
    // the ZIP64 record.
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, record_at);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // Values that do not fit are capped to all ones, the sign for readers to use the ZIP64 record.
  put16(end, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put16(end, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put32(end, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  put32(end, static_cast<uint32_t>(std::min<uint64_t>(cd_offset, kMax32)));
  put16(end, 0);
  w.write(end);
  w.flush();
  w.pool.reset();
  int fd = w.fd;
  // Cleared before close, so the destructor does not close the descriptor again if this fails.
  w.fd = -1;
  if (::close(fd) != 0) throw errno_error();
  w.finished = true;
}

uint64_t Writer::size() const {
  // Entries still waiting for the pool are not included.
  return impl_->offset;
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char* p) {
  // Widened before the shift, since a byte from 80 hex up moved by 24 bits does not fit a signed
  // int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const unsigned char* p) {
  return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// Reaching the end of the file early counts as failure. The descriptor's position does not move,
// so libarchive later starts where the file was opened.
bool pread_all(int fd, void* buf, std::size_t n, uint64_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// The stored names of the central directory in the order of their local headers (the order in which
// libarchive's seekable reader hands out the entries); nothing when the directory cannot be read.
std::optional<std::vector<std::string>> stored_names(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The end record has 22 bytes and may be followed by a comment of up to 65535, so it must begin
  // within this tail.
  uint64_t tail_len = std::min<uint64_t>(size, 22 + 0xFFFF);
  std::vector<unsigned char> tail(tail_len);
  if (!pread_all(fd, tail.data(), tail_len, size - tail_len)) return std::nullopt;
  std::size_t eocd = std::string::npos;
  // Searches backwards from the last place where 22 bytes still fit; for a file of just 22 bytes
  // only index 0 is tested.
  for (std::size_t i = tail_len - 22 + 1; i-- > 0;)
    if (get32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd == std::string::npos) return std::nullopt;
  uint64_t count = get16(&tail[eocd + 10]);
  uint64_t cd_size = get32(&tail[eocd + 12]);
  uint64_t cd_offset = get32(&tail[eocd + 16]);
  uint64_t eocd_at = size - tail_len + eocd;
  if ((count == 0xFFFF || cd_size == kMax32 || cd_offset == kMax32) && eocd_at >= 20) {
    unsigned char loc[20];
    if (pread_all(fd, loc, 20, eocd_at - 20) && get32(loc) == 0x07064b50) {
      unsigned char rec[56];
      if (!pread_all(fd, rec, 56, get64(loc + 8)) || get32(rec) != 0x06064b50) return std::nullopt;
      count = get64(rec + 32);
      cd_size = get64(rec + 40);
      cd_offset = get64(rec + 48);
    }
  }
  // A directory over 256 MiB is not loaded; Reader then uses libarchive's names.
  if (cd_offset + cd_size > size || cd_size > (256u << 20)) return std::nullopt;
  std::vector<unsigned char> cd(cd_size);
  if (!pread_all(fd, cd.data(), cd_size, cd_offset)) return std::nullopt;
  std::vector<std::pair<uint64_t, std::string>> names;
  std::size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > cd.size() || get32(&cd[p]) != 0x02014b50) return std::nullopt;
    std::size_t nlen = get16(&cd[p + 28]), xlen = get16(&cd[p + 30]), clen = get16(&cd[p + 32]);
    if (p + 46 + nlen + xlen + clen > cd.size()) return std::nullopt;
    uint64_t local = get32(&cd[p + 42]);
    if (local == kMax32) {
      // The ZIP64 extra field holds, in order, the fields that overflowed.
      std::size_t x = p + 46 + nlen, xend = x + xlen;
      while (x + 4 <= xend) {
        uint16_t id = get16(&cd[x]), len = get16(&cd[x + 2]);
        if (id == 0x0001 && x + 4 + len <= xend) {
          std::size_t f = x + 4;
          // Skips the 64-bit sizes that come before the offset, each present only if its 32-bit
          // field is all ones. With both, the offset starts 16 bytes into the field, which then
          // needs at least 24.
          if (get32(&cd[p + 24]) == kMax32) f += 8;
          if (get32(&cd[p + 20]) == kMax32) f += 8;
          if (f + 8 <= x + 4 + len) local = get64(&cd[f]);
        }
        x += 4 + len;
      }
    }
    names.emplace_back(local, std::string(reinterpret_cast<const char*>(&cd[p + 46]), nlen));
    p += 46 + nlen + xlen + clen;
  }
  // Stable, so entries that name the same offset keep their directory order.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& n : names) out.push_back(std::move(n.second));
  return out;
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

}  // namespace

struct Reader::Impl {
  int fd = -1;
  archive* a = nullptr;
  std::vector<std::string> names;  // the stored names, when they could be read
  bool use_names = false;
  bool empty = false;  // an archive of no entries (which libarchive does not recognise)
  std::size_t index = 0;
  ~Impl() {
    // The archive goes first because it reads from `fd`. libarchive leaves a descriptor given to
    // archive_read_open_fd open, so it is closed here.
    if (a) archive_read_free(a);
    if (fd >= 0) ::close(fd);
  }
};

Reader::Reader(const fs::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl_->fd < 0) throw errno_error();
  if (auto names = stored_names(impl_->fd)) {
    impl_->names = std::move(*names);
    impl_->use_names = true;
    impl_->empty = impl_->names.empty();
  }
  // No libarchive handle exists from here on, so next(), copy_data and read_data test `empty`
  // before using it.
  if (impl_->empty) return;
  impl_->a = archive_read_new();
  if (!impl_->a) throw zip_error("i/o error: out of memory");
  archive_read_support_format_zip_seekable(impl_->a);
  // Names without the UTF-8 flag are taken as UTF-8 too (what most writers mean).
  archive_read_set_format_option(impl_->a, "zip", "hdrcharset", "UTF-8");
  if (archive_read_open_fd(impl_->a, impl_->fd, 1 << 16) != ARCHIVE_OK)
    throw zip_error("invalid Zip archive: " + archive_text(impl_->a));
}

Reader::~Reader() = default;

std::optional<Entry> Reader::next() {
  if (impl_->empty) return std::nullopt;
  archive_entry* e = nullptr;
  int r = archive_read_next_header(impl_->a, &e);
  if (r == ARCHIVE_EOF) return std::nullopt;
  // Warnings are let through; only results worse than ARCHIVE_WARN end the reading.
  if (r < ARCHIVE_WARN) throw zip_error("invalid Zip archive: " + archive_text(impl_->a));
  Entry out;
  const char* decoded = archive_entry_pathname_utf8(e);
  if (!decoded) decoded = archive_entry_pathname(e);
  out.name = decoded ? decoded : "";
  // The stored bytes are the name (libarchive cannot decode UTF-8 names in a C locale); an ASCII name that
  // differs would mean the two lists are not in the same order, and libarchive's names are used.
  std::size_t i = impl_->index++;
  if (impl_->use_names && i < impl_->names.size()) {
    const std::string& stored = impl_->names[i];
    std::string cut = stored.substr(0, stored.find('\0'));
    std::string a = out.name, b = cut;
    std::replace(a.begin(), a.end(), '\\', '/');
    std::replace(b.begin(), b.end(), '\\', '/');
    // Names are compared with backslashes as slashes, and a stored name may have one more slash at
    // its end. One real difference turns the stored names off for all later entries too.
    if (!a.empty() && is_ascii(a) && a != b && a + "/" != b) {
      impl_->use_names = false;
    } else {
      out.name = cut;
      // The name is cut at its first NUL; the flag tells the caller that the archive held more.
      out.name_has_nul = cut.size() != stored.size();
    }
  }
  if (archive_entry_filetype(e) == AE_IFDIR && !out.name.ends_with('/') && !out.name.ends_with('\\'))
    out.name += '/';
  return out;
}

void Reader::copy_data(int fd) {
  if (impl_->empty) return;
  std::vector<char> buf(kChunk);
  for (;;) {
    la_ssize_t n = archive_read_data(impl_->a, buf.data(), buf.size());
    if (n == 0) return;
    if (n < 0) throw io_error_text(archive_text(impl_->a));
    write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

// Collects the entry selected by the last next() in memory without a size limit; copy_data needs
// only one chunk at a time.
std::string Reader::read_data() {
  std::string out;
  if (impl_->empty) return out;
  std::vector<char> buf(kChunk);
  for (;;) {
    la_ssize_t n = archive_read_data(impl_->a, buf.data(), buf.size());
    if (n == 0) return out;
    if (n < 0) throw io_error_text(archive_text(impl_->a));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace corvane::zip
