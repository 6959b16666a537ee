/*
 * Turns a task's crash rows into the problems of its view, writes them as JSON and cuts them into
 * pages. GroupProblems merges neighbouring rows of one signature, sorts the result and joins each
 * problem with its text, frames, earlier tasks, occurrences and replay. PageProblems and
 * ProblemCursor rely on the order it leaves. A problem must hold at least one device row, as the
 * first one supplies its signature.
 */
#include "crashes/problems.hpp"

#include <algorithm>
#include <utility>

#include "crashes/block.hpp"
#include "crashes/occurrence.hpp"
#include "crashes/retraced.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/number.hpp"

namespace crashes {

std::vector<TaskProblem> GroupProblems(models::TaskCrashes crashes, ProblemRuns runs) {
  std::vector<TaskProblem> problems;
  for (auto& row : crashes.rows) {
    // Compares with the last problem alone, so a signature's rows have to be adjacent: a, a, b
    // gives two problems, while a, b, a would give three.
    if (problems.empty() || problems.back().devices.front().Signature != row.Signature) {
      problems.emplace_back();
      // Set from the row because the default of 0 would win the std::min below for any later time.
      problems.back().first_seen = row.FirstSeen;
    }
    TaskProblem& p = problems.back();
    p.count += row.Count;
    p.first_seen = std::min(p.first_seen, row.FirstSeen);
    p.last_seen = std::max(p.last_seen, row.LastSeen);
    p.devices.push_back(std::move(row));
  }
  // Stable, so that equal counts keep the signature order of the rows, which the cursor depends
  // on.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const TaskProblem& a, const TaskProblem& b) { return a.count > b.count; });
  for (auto& p : problems) {
    const std::string& signature = p.devices.front().Signature;
    if (auto text = crashes.first_texts.find(signature); text != crashes.first_texts.end()) {
      p.text = std::move(text->second);
    }
    // A retraced text shows its retraced block; the view's text route gives what was received.
    auto view = ShowStored(p.text);
    p.text = std::move(view.text);
    p.mapping = std::move(view.mapping);
    p.obfuscated = view.obfuscated;
    if (auto known = crashes.known.find(signature); known != crashes.known.end()) {
      p.known = known->second;
    }
    // The top frames, read again from the stored text, for a short view of the stack.
    if (auto parsed = ParseBlock(p.text)) {
      const std::size_t shown = std::min(parsed->frames.size(), kShownFrames);
      p.frames.assign(std::make_move_iterator(parsed->frames.begin()),
                      std::make_move_iterator(parsed->frames.begin() + shown));
    }
    // Sized first, so that index i means the same device in both vectors and a row without an
    // occurrence stays nullopt.
    p.occurrences.resize(p.devices.size());
    for (auto& o : runs.occurrences) {
      if (o.signature != signature) continue;
      for (std::size_t i = 0; i < p.devices.size(); ++i) {
        // The first match for a device wins. The occurrence is copied, as the list is searched
        // again for the next problem.
        if (p.devices[i].Device == o.device && !p.occurrences[i]) p.occurrences[i] = o;
      }
    }
    for (auto& r : runs.replays) {
      if (r.signature == signature) p.replay = r;
    }
  }
  return problems;
}

std::string TaskProblemsJson(const std::vector<TaskProblem>& problems) {
  json::Writer w;
  w.BeginArray();
  for (const auto& p : problems) {
    const auto& first = p.devices.front();
    w.BeginObject();
    w.Key("signature").String(first.Signature);
    w.Key("kind").String(first.Kind);
    w.Key("exception").String(first.Exception);
    w.Key("title").String(first.Title);
    w.Key("process").String(first.Process);
    w.Key("count").Int(p.count);
    w.Key("first_seen").Int(p.first_seen);
    w.Key("last_seen").Int(p.last_seen);
    w.Key("devices").BeginArray();
    for (std::size_t i = 0; i < p.devices.size(); ++i) {
      const auto& d = p.devices[i];
      w.BeginObject();
      w.Key("device").String(d.Device);
      w.Key("count").Int(d.Count);
      w.Key("first_seen").Int(d.FirstSeen);
      w.Key("last_seen").Int(d.LastSeen);
      // The bounds check admits problems whose occurrences were not sized to their devices.
      if (i < p.occurrences.size() && p.occurrences[i]) WriteOccurrence(w, *p.occurrences[i]);
      w.EndObject();
    }
    w.EndArray();
    w.Key("frames").BeginArray();
    for (const auto& frame : p.frames) w.String(frame);
    w.EndArray();
    w.Key("known").Int(p.known.Tasks);
    w.Key("known_first_task_id").Int(p.known.FirstTaskId);
    if (p.mapping) {
      w.Key("mapping").BeginObject();
      w.Key("version_code").Int(p.mapping->first).Key("sha256").String(p.mapping->second);
      w.EndObject();
    }
    if (p.obfuscated) w.Key("obfuscated").Bool(true);
    if (p.replay) WriteReplay(w, *p.replay);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string ProblemCursor(const TaskProblem& problem) {
  return std::to_string(problem.count) + ":" + problem.devices.front().Signature;
}

// The cursor is a place in the order, not an index, so it works even when the problem it names is
// gone. With "3:b", problems counted above 3 are passed over, and so are those at 3 with
// signatures up to and including b. On false, page is left as it was.
bool PageProblems(std::vector<TaskProblem> all, std::string_view cursor, std::size_t limit,
                  ProblemPage& page) {
  std::size_t from = 0;
  if (!cursor.empty()) {
    // The count holds no colon, so splitting at the first one leaves a signature with colons
    // whole.
    const std::size_t colon = cursor.find(':');
    if (colon == std::string_view::npos) return false;
    const auto count = text::ParseDecimal(cursor.substr(0, colon));
    if (!count) return false;
    const std::string_view signature = cursor.substr(colon + 1);
    // The first problem after the cursor's place in the view's order (count down, then
    // signature up).
    while (from < all.size() &&
           (all[from].count > *count ||
            (all[from].count == *count && all[from].devices.front().Signature <= signature))) {
      ++from;
    }
  }
  const std::size_t to = std::min(all.size(), from + limit);
  page.problems.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
                       std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(to)));
  // A limit of 0 leaves no last problem to name, hence the check before back().
  page.next = to < all.size() && !page.problems.empty() ? ProblemCursor(page.problems.back()) : "";
  return true;
}

}  // namespace crashes
