// A window port that records every call as one line ("log: ...", "page: 1", ...) and answers
// the modal boxes from a script of answers. For tests of the driver; used from one thread.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "loadtest/box_texts.h"
#include "loadtest/window_port.h"

namespace qxloadtest {

// Stands in for a real window by turning the driver's calls into text lines in `calls`, which a
// test compares as one ordered sequence. Overrides pass their line to add(); several also keep the
// bare value, such as the log lines, the label or the last chart, for direct checks. A test steers
// the run through `clients`, `answers` and the two hooks, which run inside the call that triggers
// them. There is no locking.
class RecordingWindow : public WindowPort {
 public:
  int clients = 1;
  std::deque<bool> answers;                       // next askYesNo answers; Yes when empty
  std::function<void()> onProcessEvents;          // e.g. a click delivered at a processing point
  std::function<void(const std::string&)> onLog;  // called after each Logs line
  std::vector<std::string> calls;                 // every call, in order
  std::vector<std::string> logs, errors, scores;
  qxscoring::ChartModel chart;
  std::string label;
  int progressMaximum = 0;
  int progressPosition = 0;
  std::vector<int> progressPositions;

  void selectPage(Page page) override { add("page: " + std::to_string(static_cast<int>(page))); }
  void setProgressMaximum(int maximum) override {
    progressMaximum = maximum;
    add("progressMax: " + std::to_string(maximum));
  }
  void setProgressPosition(int position) override {
    progressPosition = position;
    progressPositions.push_back(position);
    add("progress: " + std::to_string(position));
  }
  void setProgressVisible(bool visible) override { add(flag("progressVisible", visible)); }
  void setRunTestEnabled(bool enabled) override { add(flag("runTest", enabled)); }
  void setAliasBoxEnabled(bool enabled) override { add(flag("aliasBox", enabled)); }
  void setClientCountEnabled(bool enabled) override { add(flag("clientCount", enabled)); }
  void setAbortEnabled(bool enabled) override { add(flag("abort", enabled)); }
  // A plain read that adds no line to `calls`, so a compared sequence does not depend on how often
  // the value is read.
  int clientCount() const override { return clients; }
  void setCursor(Cursor cursor) override {
    add("cursor: " + std::to_string(static_cast<int>(cursor)));
  }
  // Each question takes one answer from the front. With `answers` holding a single false, the
  // first question records "-> No" and the next finds the queue empty and records "-> Yes".
  bool askYesNo(BoxKind, const std::string& text) override {
    bool yes = true;
    if (!answers.empty()) {
      yes = answers.front();
      answers.pop_front();
    }
    add("ask: " + text + (yes ? " -> Yes" : " -> No"));
    return yes;
  }
  // Takes its answer from the same queue as other questions, so a script must count abort
  // questions too.
  bool askAbort() override {
    return askYesNo(boxes::kAbortQuestion.kind, boxes::kAbortQuestion.text);
  }
  void showMessage(BoxKind, const std::string& text) override { add("message: " + text); }
  void processEvents() override {
    add("events");
    // Runs after "events" is recorded, so whatever the hook causes appears later in `calls`.
    if (onProcessEvents) onProcessEvents();
  }
  void appendLog(const std::string& line) override {
    logs.push_back(line);
    add("log: " + line);
    // Comes last, so the hook already finds the line in `logs` and `calls`.
    if (onLog) onLog(line);
  }
  void appendError(const std::string& line) override {
    errors.push_back(line);
    add("error: " + line);
  }
  void appendScore(const std::string& line) override {
    scores.push_back(line);
    add("score: " + line);
  }
  // Empties only `scores`; the earlier "score: " lines remain in `calls`.
  void clearScores() override {
    scores.clear();
    add("clearScores");
  }
  void setScoreLabel(const std::string& text, qxscoring::Rgb) override {
    label = text;
    add("label: " + text);
  }
  void drawChart(const qxscoring::ChartModel& model) override {
    chart = model;
    add("chart");
  }

 private:
  static std::string flag(const char* name, bool on) {
    return std::string(name) + (on ? ": on" : ": off");
  }
  void add(std::string call) { calls.push_back(std::move(call)); }
};

}  // namespace qxloadtest
