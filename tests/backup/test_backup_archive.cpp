/*
 * Tests how a folder becomes a backup file and comes back: zip writing and reading, encryption of
 * the finished archive, collecting the app data, temporary work folders and the numbering of
 * results. Archives are checked by their raw header bytes, by the project's own reader and, where
 * bsdtar is installed, by an outside tool; archives made in Python check the reader and the
 * unpacking. A backup file is a zip inside an encrypted container, so the tests of whole backups
 * decrypt it before read_zip can list it.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "backup_fixture.hpp"
#include "services/backup/backup_archive.hpp"
#include "services/backup/backup_service.hpp"
#include "utils/crypto.hpp"
#include "utils/zip.hpp"

using namespace corvane;
using namespace corvane::testing_backup;

namespace {

// Each byte passes through unsigned char first: a plain char of 0x80 or more may be negative, and
// its sign bits would overwrite the higher bytes. The bytes 50 4b 03 04 give 0x04034b50. The
// caller keeps at + 3 inside the string.
uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24);
}
uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

struct LocalEntry {
  std::string name;
  uint16_t flags, method, time, date;
  std::string data;
};

// The local entries of an archive written by our writer (sizes in the local headers).
std::vector<LocalEntry> local_entries(const std::string& zip) {
  std::vector<LocalEntry> out;
  std::size_t p = 0;
  // A local header has 30 fixed bytes before its name. The walk ends at the first record with
  // another signature, which in a finished archive is the central directory.
  while (p + 30 <= zip.size() && le32(zip, p) == 0x04034b50) {
    LocalEntry e{};
    e.flags = le16(zip, p + 6);
    e.method = le16(zip, p + 8);
    e.time = le16(zip, p + 10);
    e.date = le16(zip, p + 12);
    uint32_t csize = le32(zip, p + 18);
    uint16_t nlen = le16(zip, p + 26), xlen = le16(zip, p + 28);
    e.name = zip.substr(p + 30, nlen);
    e.data = zip.substr(p + 30 + nlen + xlen, csize);
    // Header, name, extra field and data lie back to back, so their sum leads to the next
    // signature: an 18-byte name, no extra field and 40 bytes of data move p by 88.
    p += 30 + nlen + xlen + csize;
    out.push_back(e);
  }
  return out;
}

// Reads the data of the current entry before asking for the next one. The result is keyed by name,
// so it says nothing about the order of the entries; the writer test takes that from
// local_entries.
Tree read_zip(const fs::path& zip) {
  zip::Reader r(zip);
  Tree out;
  while (auto e = r.next()) out[e->name] = r.read_data();
  return out;
}

TEST_F(BackupTest, WriterMakesXzAndDeflateEntriesThatBsdtarReads) {
  std::string big(6u << 20, '\0');
  // The values run 0, 138, 25 and so on and repeat every 251 bytes. That period divides no power
  // of two, so two neighbouring 1 MiB blocks written in the wrong order would change the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  write_file(temp.path() / "big.bin", big);
  write_file(temp.path() / "small.txt", "hello hello hello");
  // The same checks run with one worker and with three, as the number of workers must not show in
  // the names, their order or the content.
  for (unsigned workers : {1u, 3u}) {
    fs::path zip_path = temp.path() / ("out" + std::to_string(workers) + ".zip");
    zip::Writer w(zip_path, {.workers = workers, .mtime = 1738288805});
    w.add_file("app_data/small.txt", temp.path() / "small.txt", zip::Method::Xz);
    w.add_file("app_data/big.bin", temp.path() / "big.bin", zip::Method::Xz);
    w.add_bytes("app_data/数据/é.txt", "non-ascii", zip::Method::Xz);
    w.add_bytes("word/document.xml", std::string(1000, 'x'), zip::Method::Deflate);
    w.add_bytes("empty", "", zip::Method::Xz);
    w.finish();
    EXPECT_EQ(w.size(), fs::file_size(zip_path));

    std::string raw = read_file(zip_path);
    auto entries = local_entries(raw);
    ASSERT_EQ(entries.size(), 5u);
    std::vector<std::string> names;
    for (const auto& e : entries) {
      names.push_back(e.name);
      EXPECT_EQ(e.time, entries[0].time);
      EXPECT_EQ(e.date, entries[0].date);
      // Bit 11 of the flags marks a name as UTF-8. It is expected on the one non-ASCII name and
      // must be clear on the plain ASCII ones.
      EXPECT_EQ((e.flags & 0x0800) != 0, e.name.find("数据") != std::string::npos) << e.name;
      if (e.method == 95) {
        // An XZ stream whose stream flags name CRC-64.
        ASSERT_GE(e.data.size(), 12u);
        // The literal is split because 7 is a hex digit and would otherwise be read as part of the
        // \xFD escape. The length 6 is given because the magic ends in a zero byte, where a plain
        // C string would stop.
        EXPECT_EQ(e.data.substr(0, 6), std::string("\xFD"
                                                   "7zXZ\0",
                                                   6));
        EXPECT_EQ(e.data[6], '\0');
        EXPECT_EQ(e.data[7], '\x04');
      }
    }
    // Entries must stand in the order of the add calls, even if a worker finishes the small file
    // long before the 6 MiB one.
    EXPECT_EQ(names, (std::vector<std::string>{"app_data/small.txt", "app_data/big.bin",
                                               "app_data/数据/é.txt", "word/document.xml", "empty"}));
    EXPECT_EQ(entries[3].method, 8);
    // 2025-01-31 02:00:04 in MS-DOS form.
    EXPECT_EQ(entries[0].date, ((2025 - 1980) << 9) | (1 << 5) | 31);
    // Seconds are stored in steps of two: the mtime is 02:00:05 UTC, 5 / 2 gives 2, and that reads
    // back as 02:00:04.
    EXPECT_EQ(entries[0].time, (2 << 11) | (0 << 5) | 2);

    Tree back = read_zip(zip_path);
    EXPECT_EQ(back["app_data/big.bin"], big);
    EXPECT_EQ(back["app_data/数据/é.txt"], "non-ascii");
    EXPECT_EQ(back["word/document.xml"], std::string(1000, 'x'));
    EXPECT_EQ(back["empty"], "");

    // Without bsdtar on the machine this part is skipped and the test can still pass.
    if (std::system("command -v bsdtar >/dev/null 2>&1") == 0) {
      fs::path out = temp.path() / ("x" + std::to_string(workers));
      fs::create_directories(out);
      ASSERT_EQ(std::system(("bsdtar -xf " + zip_path.string() + " -C " + out.string()).c_str()), 0);
      EXPECT_EQ(read_file(out / "app_data" / "big.bin"), big);
      EXPECT_EQ(read_file(out / "app_data" / "数据" / "é.txt"), "non-ascii");
    }
  }
}

TEST_F(BackupTest, DosTimeOutsideItsRangeIs1980) {
  // 0x21 is (0 << 9) | (1 << 5) | 1, the first of January 1980 and the earliest date the format
  // can hold. Time 0 is in 1970, so it is raised to that date.
  EXPECT_EQ(zip::dos_time(0).date, 0x21);
  EXPECT_EQ(zip::dos_time(0).time, 0);
  // The year has seven bits, so 1980 + 127 = 2107 is the last one. This is the first second of
  // 2108, which falls back to 1980 instead of wrapping.
  EXPECT_EQ(zip::dos_time(4354819200).date, 0x21);  // 2108
}

TEST_F(BackupTest, FilesOf4GiBAreRefused) {
  fs::path big = temp.path() / "sparse.bin";
  { std::ofstream(big) << ""; }
  // 4 << 30 is 4294967296, one more than a 32-bit size field can hold. Growing the file by resize
  // leaves it sparse on file systems that support that, so the test need not write 4 GiB.
  fs::resize_file(big, 4ull << 30);
  for (unsigned workers : {1u, 2u}) {
    zip::Writer w(temp.path() / "big.zip", {.workers = workers});
    // Both calls stand inside the lambda, so the error counts whether it comes while the file is
    // added or when the archive is finished.
    EXPECT_EQ(error_code_of([&] {
                w.add_file("big", big, zip::Method::Xz);
                w.finish();
              }),
              "ZIP_ERROR: Large file option has not been set: big");
  }
}

TEST_F(BackupTest, ManyEntriesGetZip64EndRecords) {
  fs::path zip_path = temp.path() / "many.zip";
  zip::Writer w(zip_path);
  // The plain end record counts entries in 16 bits, at most 65535, so 70000 forces the ZIP64
  // records. The entries are empty and stored to keep the archive small.
  for (int i = 0; i < 70000; ++i) w.add_bytes("f" + std::to_string(i), "", zip::Method::Stored);
  w.finish();
  std::string raw = read_file(zip_path);
  // PK 06 06 is the signature of the ZIP64 end record. Counting through the reader afterwards
  // shows that the large count is also read back in full.
  EXPECT_NE(raw.find(std::string("PK\x06\x06", 4)), std::string::npos);
  zip::Reader r(zip_path);
  int n = 0;
  while (r.next()) ++n;
  EXPECT_EQ(n, 70000);
}

TEST_F(BackupTest, ReaderTakesArchivesOfOtherWritersAndUnpackSkipsUnsafeNames) {
  // Deflate and bzip2 from Python's zipfile; XZ (95) from Python's lzma and zstd (93) from the zstd tool,
  // put in a zip by hand; and names that must not be unpacked.
  const char* script = R"PY(
import lzma, struct, subprocess, sys, zipfile, zlib
out = sys.argv[1]
def raw_zip(path, entries):
    body = b""; central = b""
    for name, method, data, plain in entries:
        crc = zlib.crc32(plain)
        head = struct.pack("<IHHHHHIIIHH", 0x04034b50, 63, 0, method, 0, 0x21, crc, len(data), len(plain), len(name), 0)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 63, 63, 0, method, 0, 0x21, crc, len(data), len(plain), len(name), 0, 0, 0, 0, 0, len(body)) + name
        body += head + name + data
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    open(path, "wb").write(body + central + end)
with zipfile.ZipFile(out + "/deflate.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("app_data/d.txt", "deflated " * 100)
    z.writestr("app_data/sub/", "")
with zipfile.ZipFile(out + "/bzip2.zip", "w", zipfile.ZIP_BZIP2) as z:
    z.writestr("app_data/b.txt", "bzip2 " * 100)
plain = b"xz and zstd " * 50
xz = lzma.compress(plain, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
zst = subprocess.run(["zstd", "-q", "-c"], input=plain, stdout=subprocess.PIPE, check=True).stdout
raw_zip(out + "/xz_zstd.zip", [(b"app_data/x.txt", 95, xz, plain), (b"app_data/z.txt", 93, zst, plain)])
raw_zip(out + "/unsafe.zip", [(b"../x", 0, b"1", b"1"), (b"C:\\x", 0, b"2", b"2"), (b"/abs", 0, b"3", b"3"),
    (b"a\x00b", 0, b"4", b"4"), (b"\\\\server\\share\\f", 0, b"5", b"5"), (b"ok/../../y", 0, b"6", b"6"),
    (b"app_data\\win.txt", 0, b"7", b"7"), (b"app_data/a/../fine.txt", 0, b"8", b"8")])
)PY";
  // The script writes its archives into the temp folder passed as its argument, where the loop
  // below opens them by name.
  ASSERT_TRUE(run_python(script, temp.path().string()));
  std::string plain;
  for (int i = 0; i < 50; ++i) plain += "xz and zstd ";
  // One archive and exactly the files that unpacking must leave. A file too many fails the row as
  // much as a missing one.
  struct Case {
    const char* zip;
    Tree files;
  } cases[] = {
      {"deflate.zip",
       {{"app_data/d.txt",
         [] {
           std::string s;
           for (int i = 0; i < 100; ++i) s += "deflated ";
           return s;
         }()}}},
      {"bzip2.zip",
       {{"app_data/b.txt",
         [] {
           std::string s;
           for (int i = 0; i < 100; ++i) s += "bzip2 ";
           return s;
         }()}}},
      {"xz_zstd.zip", {{"app_data/x.txt", plain}, {"app_data/z.txt", plain}}},
      {"unsafe.zip", {{"app_data/win.txt", "7"}, {"app_data/fine.txt", "8"}}},
  };
  for (const Case& c : cases) {
    fs::path dest = temp.path() / (std::string("dest-") + c.zip);
    fs::create_directories(dest);
    zip::Reader r(temp.path() / c.zip);
    unpack_archive(r, dest);
    // In unsafe.zip two of eight names survive: a backslash counts as a separator, so
    // app_data\win.txt lands in app_data, and app_data/a/../fine.txt stays inside the folder once
    // resolved. Names that climb out, are absolute, name a drive or server, or hold a zero byte
    // are skipped without ending the unpacking.
    EXPECT_EQ(read_tree(dest), c.files) << c.zip;
  }
  // The expected tree of deflate.zip does not mention the empty folder, so its creation is checked
  // by itself.
  EXPECT_TRUE(fs::is_directory(temp.path() / "dest-deflate.zip" / "app_data" / "sub"));
  // This is where ../x would have landed, one level above its destination folder.
  EXPECT_FALSE(fs::exists(temp.path() / "x"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(BackupTest, ContainerFaults) {
  std::string archive = "not really a zip, but any bytes";
  std::string sealed = encrypt_backup(archive, "pw");
  // The container adds 60 bytes whatever it holds: 31 bytes of text become 91. The offsets used
  // below rely on that length, hence the ASSERT.
  ASSERT_EQ(sealed.size(), archive.size() + 60);
  EXPECT_EQ(decrypt_backup(sealed, "pw"), archive);
  // Sealing the same bytes with the same password again must give another first 44 bytes, so two
  // backups of equal content do not look alike.
  EXPECT_NE(encrypt_backup(archive, "pw").substr(0, 44), sealed.substr(0, 44));

  EXPECT_EQ(error_code_of([&] { decrypt_backup(sealed.substr(0, 44), "pw"); }),
            "DECRYPT_ERROR: Invalid backup file: too short");
  // 45 bytes pass the length check that 44 fail, but 45 and 59 are still less than the 60 of an
  // empty archive. They are reported like a wrong password.
  for (std::size_t n : {45u, 59u})
    EXPECT_EQ(error_code_of([&] { decrypt_backup(sealed.substr(0, n), "pw"); }),
              "WRONG_PASSWORD: 密码错误或备份文件已损坏");
  EXPECT_EQ(error_code_of([&] { decrypt_backup(sealed, "pW"); }), "WRONG_PASSWORD: 密码错误或备份文件已损坏");
  // One flipped bit is enough, be it in the first 44 bytes, behind them or in the last byte.
  // Damage and a wrong password give the same message.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, std::size_t{50}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[at] ^= 1;
    EXPECT_EQ(error_code_of([&] { decrypt_backup(bad, "pw"); }), "WRONG_PASSWORD: 密码错误或备份文件已损坏")
        << at;
  }
  // The streamed forms agree with the in-memory ones.
  write_file(temp.path() / "in.zip", archive);
  EncryptedFile written = encrypt_backup_file(temp.path() / "in.zip", temp.path() / "out.bak", "pw");
  EXPECT_EQ(decrypt_backup(read_file(temp.path() / "out.bak"), "pw"), archive);
  // Size and hash describe the encrypted file as it lies on disk, including the overhead, and not
  // the zip that went in.
  EXPECT_EQ(written.size, archive.size() + kBackupOverhead);
  EXPECT_EQ(written.sha256, crypto::sha256_hex(read_file(temp.path() / "out.bak")));
  write_file(temp.path() / "s.bak", sealed);
  decrypt_backup_file(temp.path() / "s.bak", temp.path() / "s.zip", "pw");
  EXPECT_EQ(read_file(temp.path() / "s.zip"), archive);
  std::string bad = sealed;
  bad[60] ^= 1;
  write_file(temp.path() / "bad.bak", bad);
  EXPECT_EQ(
      error_code_of([&] { decrypt_backup_file(temp.path() / "bad.bak", temp.path() / "bad.zip", "pw"); }),
      "WRONG_PASSWORD: 密码错误或备份文件已损坏");
  // A failed decryption must not leave its output behind, where it could be taken for a restored
  // archive.
  EXPECT_FALSE(fs::exists(temp.path() / "bad.zip"));
}

TEST_F(BackupTest, BuildArchivesTheFolderWithoutExclusionsAndLeavesNoWorkFolder) {
  fs::path inner = app_dir() / "inner_backups";
  // The configured backup folder lies inside the app data here. Without its exclusion, each backup
  // would take in the earlier ones; inner_backups/old.bak must therefore be missing from the
  // archive.
  configure(inner);
  put(app_dir(), {{"a.txt", "A"}, {"media/note/1/image/p.png", "PNG"}, {"inner_backups/old.bak", "x"}});
  fs::create_directories(backup_dir());
  BuiltBackup built = build_backup_archive(app_dir(), "corvane_backup_", "secret", backup_dir());
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  // The build returns its file still under a partial name. Giving it the final name is left to the
  // caller.
  EXPECT_TRUE(is_partial_backup_name(built.file.filename().string()));
  EXPECT_EQ(built.size, fs::file_size(built.file));
  write_file(temp.path() / "d.zip", decrypt_backup(read_file(built.file), "secret"));
  EXPECT_EQ(read_zip(temp.path() / "d.zip"),
            (Tree{{"app_data/a.txt", "A"}, {"app_data/media/note/1/image/p.png", "PNG"}}));

  // Everything excluded: an empty zip of 22 bytes, a backup file of 82.
  fs::remove_all(app_dir());
  fs::create_directories(app_dir());
  configure(app_dir());
  BuiltBackup empty = build_backup_archive(app_dir(), "corvane_backup_", "secret", backup_dir());
  // 22 + 60 = 82: the container's overhead is the same as for a filled archive.
  EXPECT_EQ(empty.size, 82u);
}

// A file that cannot go into the archive as it is: left out and logged, or the backup fails naming it.
TEST_F(BackupTest, FilesABackupCannotTakeAreLeftOutOrNamed) {
  configure(backup_dir());
  write_file(app_dir() / "a.txt", "A");
  struct Case {
    const char* what;
    std::vector<std::string> files;  // made for the row (relative to the app data folder), removed after it
    std::vector<std::string> error_parts;  // none: the backup is made
  } cases[] = {
      // As the README says of unreadable folders: skipped, and the walk goes on.
      {"unreadable", {"locked.txt"}, {}},
      {"4 GiB", {"media/big.bin"}, {"ZIP_ERROR: Large file option has not been set: app_data/media/big.bin"}},
      {"two names, one entry",
       {"a\xff.txt", "a\xfe.txt"},
       {"ZIP_ERROR: two files map to one archive entry app_data/a\xEF\xBF\xBD.txt: ", "a\\xff.txt",
        "a\\xfe.txt"}},
  };
  for (const Case& c : cases) {
    for (const std::string& f : c.files) write_file(app_dir() / f, "x");
    if (c.what == std::string("unreadable")) fs::permissions(app_dir() / "locked.txt", fs::perms::none);
    if (c.what == std::string("4 GiB")) fs::resize_file(app_dir() / "media/big.bin", 4ull << 30);  // sparse

    // Clears what an earlier row made, so the check for an empty folder after a failure sees this
    // row's files alone.
    fs::remove_all(backup_dir());
    std::string error = "ok";
    fs::path made;
    {
      // Lives just for the backup itself; the cleanup after the block runs with the usual rights
      // again.
      support::WithoutFileOverrides as_a_user;  // root reads a file of mode 0000
      try {
        made = run_local_backup("pw").path;
      } catch (const AppError& e) {
        error = e.to_text();
      }
    }
    if (c.error_parts.empty()) {
      EXPECT_EQ(error, "ok") << c.what;
      write_file(temp.path() / "made.zip", decrypt_backup(read_file(made), "pw"));
      EXPECT_EQ(read_zip(temp.path() / "made.zip"), (Tree{{"app_data/a.txt", "A"}})) << c.what;
    } else {
      // The bytes ff and fe are not valid UTF-8 and both become U+FFFD (EF BF BD), so the two
      // files want one entry name. The parts are searched one by one because the folder walk may
      // meet the files in either order.
      for (const std::string& part : c.error_parts) EXPECT_NE(error.find(part), std::string::npos) << error;
      EXPECT_TRUE(names_in(backup_dir()).empty()) << c.what;
    }
    // Each row starts again from a.txt alone; a file left over would make the next row fail for
    // the wrong reason.
    for (const std::string& f : c.files) fs::remove(app_dir() / f);
    fs::remove_all(app_dir() / "media");
  }
  EXPECT_TRUE(names_in(tmp_dir()).empty());
}

TEST_F(BackupTest, WorkFoldersThatNobodyHoldsGoWhenANewOneIsMade) {
  // Left by backups and restores that were killed (a restore's holds the decrypted archive).
  const fs::path dead_restore = tmp_dir() / ("corvane_restore_" + uuid_v4());
  const fs::path dead_backup = tmp_dir() / ("corvane_backup_" + uuid_v4());
  write_file(dead_restore / "restore.zip", "plain");
  write_file(dead_backup / "snapshots" / "snapshot-1.db", "db");
  // Has the prefix but no UUID behind it, so it does not count as a work folder and must survive
  // the sweep.
  write_file(tmp_dir() / "corvane_backup_notes" / "n.txt", "someone else's");
  {
    // Making a work folder clears abandoned ones of other prefixes too: here an S3 one removes
    // those of a restore and a local backup.
    WorkDir upload("corvane_s3_backup_");
    WorkDir build("corvane_s3_backup_");  // made while the first is in use, as an S3 backup does
    EXPECT_TRUE(fs::is_directory(upload.path()));
    EXPECT_TRUE(fs::is_directory(build.path()));
    EXPECT_FALSE(fs::exists(dead_restore));
    EXPECT_FALSE(fs::exists(dead_backup));
  }
  // Both work folders are gone at the end of their scope, which leaves the foreign folder alone.
  EXPECT_EQ(names_in(tmp_dir()), std::vector<std::string>{"corvane_backup_notes"});
}

TEST_F(BackupTest, NextBackupNumber) {
  EXPECT_EQ(next_backup_number(temp.path() / "missing", "20250131"), 1u);
  fs::path d = temp.path() / "n";
  put(d, {{"20250131_2.bak", ""},
          {"20250131_10.bak", ""},
          {"20250131_x.bak", ""},
          {"20250130_99.bak", ""},
          {"20250131_5.zip", ""},
          {"20250131_4294967296.bak", ""},
          {"20250131_-4.bak", ""}});
  // Numbers compare as numbers: 10 beats 2, so the next is 11. The row with x, the other date, the
  // .zip, the negative number and 4294967296, which does not fit 32 bits, are all passed over.
  EXPECT_EQ(next_backup_number(d, "20250131"), 11u);
  // A leading plus sign and a repeated .bak still count, so this name stands for 40 and the next
  // number is 41.
  write_file(d / "20250131_+40.bak.bak", "");
  EXPECT_EQ(next_backup_number(d, "20250131"), 41u);
  // The largest 32-bit number is valid by itself but has no successor. The call fails instead of
  // wrapping round to 0.
  write_file(d / "20250131_4294967295.bak", "");
  EXPECT_EQ(error_code_of([&] { next_backup_number(d, "20250131"); }),
            "IO_ERROR: backup number out of range");
}

}  // namespace
