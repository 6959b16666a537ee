#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace retrace {

class Parser;

/// One frame of the original program.
struct Frame {
  std::string class_name;
  std::string method;
  std::string source_file;
  /// The original line; 0 when it is not known.
  std::uint32_t line = 0;

  friend bool operator==(const Frame&, const Frame&) = default;
};

/// One original method an obfuscated frame may stand for: its frames with inlined ones
/// expanded, innermost first.
struct Candidate {
  std::vector<Frame> frames;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

/// A stack frame as the runtime printed it ("at cls.method(file:line)"), and what the lines
/// around it tell about it.
struct FrameQuery {
  std::string_view class_name;
  std::string_view method;
  std::string_view source_file;
  std::optional<std::uint32_t> line;
  /// The original class of the exception this frame's section reports (empty when unknown).
  std::string_view thrown;
  /// True for the first frame under its exception line, the only one rewriteFrame rules touch.
  bool top_of_section = false;
  /// The position an outline frame just above this one reported, to be rewritten through this
  /// frame's outlineCallsite table before its own lookup.
  std::optional<std::uint32_t> outline_position;
};

/// What one frame retraces to.
struct FrameResult {
  /// True when the mapping knows the frame's class (else the frame stays as printed).
  bool known_class = false;
  /// True when the frame is an outline: it prints nothing; its position goes to the next frame.
  bool outline = false;
  /// The position an outline carries to the next frame.
  std::uint32_t outline_position = 0;
  /// Every original method the frame may be, in the file's order; more than one when it is
  /// ambiguous. Empty only when the class is unknown or the frame is an outline.
  std::vector<Candidate> candidates;
};

/// A parsed ProGuard/R8 mapping file kept as a compact index over its own text: class and
/// method records of fixed size that point into the text, sorted for binary search. Fields are
/// checked but not kept (no stack names one). Immutable after Parse, so it may be shared by
/// threads.
class Mapping {
 public:
  /// Parses a whole mapping file and takes its text. Fails with "line N: what is wrong" on a
  /// line that is neither a class, a member, a comment nor blank (a cut-off file fails on its
  /// last line), and when no class line is found.
  static core::Result<Mapping> Parse(std::string text);

  /// The original name of an obfuscated class; nullopt when the mapping does not name it.
  std::optional<std::string_view> OriginalClass(std::string_view obfuscated) const;

  /// Retraces one frame (see FrameResult).
  FrameResult Retrace(const FrameQuery& query) const;

  /// Heap bytes held: the text and every index table.
  std::size_t MemoryBytes() const;
  /// The number of class lines.
  std::size_t ClassCount() const { return classes_.size(); }
  /// The number of method lines (inlined entries each count).
  std::size_t MethodCount() const { return members_.size(); }
  /// The number of field lines.
  std::size_t FieldCount() const { return field_count_; }

  /// Record layouts; public so that the parser's helpers can build them.
  struct Name {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct ClassRecord {
    Name obfuscated;
    Name original;
    Name source_file;  // into pool_; size 0 when the file gave none
    std::uint32_t first_member = 0;
    std::uint32_t member_count = 0;
    std::uint32_t flags = 0;
  };
  struct MemberRecord {
    std::uint32_t obfuscated_offset = 0;
    std::uint32_t original_offset = 0;  // "name" or "pkg.Class.name" for an inlined method
    std::uint16_t obfuscated_size = 0;
    std::uint16_t original_size = 0;
    std::uint32_t obfuscated_start = 0;
    std::uint32_t obfuscated_end = 0;
    std::uint32_t original_start = 0;
    std::uint32_t original_end = 0;
    std::uint32_t flags = 0;
  };
  struct Rewrite {
    std::uint32_t member = 0;
    Name thrown;  // into pool_, a dotted class name; size 0 matches any exception
    std::uint32_t remove_inner = 0;
  };
  struct Callsite {
    std::uint32_t member = 0;
    std::uint32_t first_position = 0;  // into positions_
    std::uint32_t position_count = 0;
  };

 private:
  friend class Parser;
  friend class MappingCheck;
  Mapping() = default;

  std::string_view Text(Name n) const { return std::string_view(text_).substr(n.offset, n.size); }
  std::string_view Pool(Name n) const { return std::string_view(pool_).substr(n.offset, n.size); }
  const ClassRecord* FindByObfuscated(std::string_view name) const;
  const ClassRecord* FindByOriginal(std::string_view name) const;
  std::string SourceFileOf(std::string_view original_class, std::string_view printed_file,
                           std::string_view frame_class) const;
  Candidate Expand(const ClassRecord& cls, std::uint32_t first, std::uint32_t end,
                   std::optional<std::uint32_t> line, std::string_view printed_file,
                   const FrameQuery& query, bool outer_synthesized) const;

  std::string text_;
  std::string pool_;
  std::vector<ClassRecord> classes_;          // in file order
  std::vector<std::uint32_t> by_obfuscated_;  // class indexes sorted by obfuscated name
  std::vector<std::uint32_t> by_original_;    // class indexes sorted by original name
  std::vector<MemberRecord> members_;         // per class, stably sorted by obfuscated name
  std::vector<Rewrite> rewrites_;             // sorted by member
  std::vector<Callsite> callsites_;           // sorted by member
  std::vector<std::uint32_t> positions_;      // pairs: outline position, call-site position
  std::size_t field_count_ = 0;
};

/// Checks a mapping file given piece by piece with Parse's rules and failures ("line N: ..."),
/// keeping only the line being read, so that a file too large to hold is checked as it streams.
class MappingCheck {
 public:
  MappingCheck();
  ~MappingCheck();
  MappingCheck(const MappingCheck&) = delete;
  MappingCheck& operator=(const MappingCheck&) = delete;
  /// Reads the next bytes; fails at the first bad line (and from then on).
  core::Error Feed(std::string_view bytes);
  /// Reads the last line if it has no line break; fails as Parse would on what is left.
  core::Error Finish();

 private:
  core::Error Line(std::string_view line);

  std::unique_ptr<Mapping> mapping_;
  std::unique_ptr<Parser> parser_;
  std::string line_;
  std::size_t number_ = 0;
  bool any_class_ = false;
  core::Error failed_;
};

}  // namespace retrace
