/*
 * Takes in a package version's mapping file, lists what is stored, and hands out the parsed form.
 * An upload streams from the request body through the multipart reader into Upload, which checks,
 * hashes and compresses it into database frames while the form is still being read. The text
 * fields are judged after that, then Finish closes the file and SetMapping ties it to the package
 * version. A failure before the file is finished goes through Drop, which removes the frames
 * already written. Lookups go by package and version to a file, whose parsed mapping comes from
 * one process-wide cache keyed by content hash.
 */
#include "mappings/mapping.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "dbsql/mapping.hpp"
#include "platform/compress/zstd.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/writer.hpp"
#include "platform/retrace/cache.hpp"
#include "platform/text/number.hpp"
#include "platform/web/form.hpp"

namespace mappings {
namespace {

using api::ApiError;

// Counted in bytes, since it is compared with the string's size(); a name in a multi-byte encoding
// reaches it with fewer characters.
constexpr std::size_t kPackageMax = 255;
// Text fields of the upload form, their part headers included.
constexpr std::size_t kFormFieldBytes = 64u * 1024u;

// Starts at 512 MiB. It is read once, when Cache() is first called; a value stored later has no
// effect.
std::atomic<std::size_t> cache_limit{std::size_t{512} << 20};

// The static is built on the first call, with initialisation that the language makes safe between
// threads, and is shared by all callers from then on.
retrace::MappingCache& Cache() {
  static retrace::MappingCache cache(cache_limit.load());
  return cache;
}

// A missing field, text that does not parse and a negative number all give the same error; 0 is
// accepted.
core::Result<std::int64_t> VersionCode(const std::optional<std::string>& field) {
  const auto n = field ? text::ParseDecimal(*field) : core::Result<std::int64_t>::Fail("");
  if (!n || *n < 0) return core::Result<std::int64_t>::Fail("version_code error");
  return *n;
}

// The file part as it streams: hashed, checked line by line, and stored a frame at a time, so
// that only one chunk of it is held.
class Upload {
 public:
  // Keeps just the reference; the database is opened by Take once a first piece has passed its
  // checks, so a request rejected earlier costs no connection.
  explicit Upload(api::Connection& db) : db_(db) {}

  // Takes the next piece of the file part. The cheap checks of field name, size and format come
  // before any database work, and a piece that fails them is neither hashed nor stored.
  core::Error Take(std::string_view name, std::string_view bytes) {
    if (name != "file") return core::Error::Of("file error: the file's field is \"file\"");
    // size_ holds the bytes accepted so far, so the limit is tested before the piece is added; a
    // file of exactly kMaxMappingBytes passes.
    if (size_ + bytes.size() > kMaxMappingBytes) {
      return core::Error::Of("file error: larger than 256 MiB");
    }
    if (auto err = check_.Feed(bytes)) return core::Error::Of("file error: " + err.Text());
    // True for the first good piece: the file's row is begun here, and its id is needed by every
    // later frame.
    if (id_ == 0) {
      auto conn = db_.Open();
      // A failed open already carries an answer's text, which GetMappings returns as it is, so it
      // is not recorded as a fault.
      if (!conn) return core::Error::Of(conn.error().msg);
      conn_ = *conn;
      auto id = dbsql::BeginMappingFile(*conn_);
      if (!id) return Faulted(id.error());
      id_ = *id;
    }
    hash_.Update(bytes);
    size_ += bytes.size();
    // Cuts pieces of any length into frames of exactly kChunkBytes. With 1,000,000 bytes pending
    // and 100,000 arriving, 48,576 complete the frame of 1,048,576, it is flushed, and the other
    // 51,424 stay pending. Flush empties pending_, so take is at least 1 on each round and the
    // loop ends.
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kChunkBytes - pending_.size());
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending_.size() == kChunkBytes) {
        if (auto err = Flush()) return err;
      }
    }
    return {};
  }

  // After the whole body: the last frame and the file's row.
  core::Result<dbsql::FinishedFile> Finish() {
    if (id_ == 0) return core::Error::Of("file error: no mapping file");
    // Asked before the last frame is written, for faults that show only once the text has ended.
    if (auto err = check_.Finish()) return core::Error::Of("file error: " + err.Text());
    // Writes the shorter last frame; when the size is a multiple of kChunkBytes nothing is pending
    // and no empty frame is added. It must precede the next call, which passes the final stored_
    // and chunks_.
    if (auto err = Flush()) return err;
    auto done = dbsql::FinishMappingFile(*conn_, id_, Sha256(), static_cast<std::int64_t>(size_),
                                         static_cast<std::int64_t>(stored_), chunks_);
    if (!done) return Faulted(done.error());
    // The file is complete from here on, so the id is cleared to keep a later Drop from deleting
    // it.
    id_ = 0;
    return done;
  }

  // An upload that did not finish leaves nothing.
  void Drop() {
    // The result is ignored because the callers are already answering with an earlier failure.
    // Calling this twice, or before a row was begun, does nothing.
    if (id_ != 0 && conn_ != nullptr) (void)dbsql::DropMappingFile(*conn_, id_);
    id_ = 0;
  }

  // Valid only once Take has opened the connection; UploadMapping uses it after Finish has
  // succeeded, which implies that.
  dbsql::Conn& Conn() { return *conn_; }
  /// The database fault that stopped the upload, if one did (its text is not the client's).
  const std::optional<core::Error>& Fault() const { return fault_; }
  // Ends the hash on the first call and keeps the text, since Finish and the answer both ask for
  // it. No bytes may be hashed after that first call.
  const std::string& Sha256() {
    if (sha256_.empty()) sha256_ = crypto::Hex(hash_.Final());
    return sha256_;
  }
  std::size_t Size() const { return size_; }

 private:
  // Stores the pending bytes as one compressed frame. Frames are numbered from 0 in file order,
  // and chunks_ is then their count; stored_ sums compressed sizes while size_ counts the original
  // bytes.
  core::Error Flush() {
    if (pending_.empty()) return {};
    std::string frame = compress::ZstdCompress(pending_);
    stored_ += frame.size();
    pending_.clear();
    if (auto err = dbsql::AddMappingChunk(*conn_, id_, chunks_++, std::move(frame))) {
      return Faulted(err);
    }
    return {};
  }

  // Records the error as well as returning it, so that the handler can tell a database fault from
  // a mistake in the upload.
  core::Error Faulted(core::Error err) {
    fault_ = err;
    return err;
  }

  api::Connection& db_;
  std::optional<core::Error> fault_;
  dbsql::Conn* conn_ = nullptr;
  // Nonzero from the moment the file's row is begun until Finish succeeds or Drop runs; 0 means
  // there is nothing to remove.
  std::int64_t id_ = 0;
  retrace::MappingCheck check_;
  crypto::Sha256Stream hash_;
  std::string sha256_;
  std::string pending_;
  std::size_t size_ = 0;
  std::size_t stored_ = 0;
  std::int64_t chunks_ = 0;
};

}  // namespace

void SetCacheLimit(std::size_t bytes) { cache_limit.store(bytes); }

api::Result<api::Answer> UploadMapping(web::Context& c, api::Connection& db) {
  const auto media = web::ParseMediaType(c.Header("Content-Type").value_or(""));
  const auto boundary =
      media && media->type == "multipart/form-data" ? media->Param("boundary") : std::nullopt;
  // Covers a missing or different content type as well as a boundary that is absent or empty.
  if (!boundary || boundary->empty()) return ApiError::Of("file error: a multipart form");

  Upload upload(db);
  const web::BodySource source = [&c](char* buf, std::size_t n) { return c.ReadBody(buf, n); };
  const web::FileSink sink = [&upload](std::string_view name, std::string_view bytes) {
    return upload.Take(name, bytes);
  };
  auto form = web::ReadMultipartForm(source, *boundary, kFormFieldBytes, sink);
  if (!form) {
    upload.Drop();
    // Both kinds of failure arrive as a form error; a recorded fault goes through db.Fault,
    // anything else is told to the client as it stands.
    return upload.Fault() ? db.Fault(*upload.Fault()) : ApiError::Of(form.error());
  }
  // The fields are checked only now because they may follow the file in the body. By then frames
  // may be stored, hence the Drop on each refusal.
  const std::string package = form->First("package_name").value_or("");
  if (package.empty() || package.size() > kPackageMax) {
    upload.Drop();
    return ApiError::Of("package_name error");
  }
  const auto version = VersionCode(form->First("version_code"));
  if (!version) {
    upload.Drop();
    return ApiError::Of(version.error());
  }
  auto file = upload.Finish();
  if (!file) {
    upload.Drop();
    return upload.Fault() ? db.Fault(*upload.Fault()) : ApiError::Of(file.error());
  }
  // Uses the id that Finish returned, as the upload has cleared its own.
  auto replaced = dbsql::SetMapping(upload.Conn(), package, *version, file->id);
  if (!replaced) return db.Fault(replaced.error());

  json::Writer w;
  w.BeginObject();
  w.Key("package_name").String(package);
  w.Key("version_code").Int(*version);
  w.Key("sha256").String(upload.Sha256());
  w.Key("size").Int(static_cast<std::int64_t>(upload.Size()));
  w.Key("stored").Bool(file->stored);
  // The outer result tells whether the query worked, the inner optional holds the hash of the file
  // that was replaced; it is empty when none was, and previous_sha256 is then left out.
  w.Key("replaced").Bool(replaced->has_value());
  if (*replaced) w.Key("previous_sha256").String(**replaced);
  w.EndObject();
  return api::Answer{w.Take()};
}

api::Result<api::Answer> GetMappings(web::Context& c, api::Connection& db) {
  const std::string package = c.Query("package_name").value_or("");
  if (package.empty()) return ApiError::Of("package_name error");
  auto conn = db.Open();
  if (!conn) return conn.error();
  auto list = dbsql::ListMappings(**conn, package);
  if (!list) return db.Fault(list.error());
  json::Writer w;
  w.BeginArray();
  for (const auto& m : *list) {
    w.BeginObject();
    w.Key("version_code").Int(m.version_code);
    w.Key("size").Int(m.size);
    w.Key("sha256").String(m.sha256);
    w.Key("uploaded_at").Int(m.uploaded_at);
    w.EndObject();
  }
  w.EndArray();
  return api::Answer{w.Take()};
}

// Has three outcomes: an error when the lookup or the load fails, an empty optional when the
// version has no mapping, and otherwise the mapping with its hash.
core::Result<std::optional<Found>> MappingFor(dbsql::Conn& conn, std::string_view package_name,
                                              std::int64_t version_code) {
  auto entry = dbsql::FindMapping(conn, package_name, version_code);
  if (!entry) return entry.error();
  if (!*entry) return std::optional<Found>();
  const std::int64_t file_id = (*entry)->file_id;
  // Keyed by content hash, so versions that share one file share its parsed form. The text is read
  // through a callback, which leaves it to the cache whether the database is asked for it.
  auto mapping = Cache().Get(
      (*entry)->sha256, [&]() { return dbsql::LoadMappingText(conn, file_id, kMaxMappingBytes); });
  if (!mapping) return mapping.error();
  return std::optional(Found{std::move(*mapping), version_code, (*entry)->sha256});
}

}  // namespace mappings
