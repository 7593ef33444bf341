/*
 * Runs one command of the command line against the program that holds the data directory, and
 * turns the outcome into an exit status. runCommand finds the command, checks its options and
 * arguments, then opens a CliBridge and passes it to the function for that command, which works
 * through named calls with JSON arguments. Results go to standard output and complaints to
 * standard error, so the numbers `add` and `storyboard` print can be piped on. Commands that
 * follow tasks poll the whole list through tasksOf and look their tasks up in it by number.
 */
#include "shell/cli.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "app/assets.h"
#include "app/task.h"
#include "base/text.h"
#include "shell/cli_bridge.h"
#include "shell/page_rules.h"
#include "state/data_dir.h"

namespace velloran::shell {

namespace fs = std::filesystem;
using base::Json;
namespace status = app::status;

namespace {

constexpr int kOK = 0, kFailed = 1, kUsage = 2;

// `details` may be "" but not null: commandHelp looks at its first character.
struct Command {
  const char* name;
  const char* usage;
  const char* summary;
  const char* details;
};

// A new row also needs an entry in runCommand's kOptions, whose at() throws for an unknown name,
// and a branch in its dispatch, where a name without one ends up as `balance`.
const Command kCommands[] = {
    {"tasks", "tasks [--status S] [--json]", "list the tasks",
     "  --status S   only tasks whose status is S (待提交, 排队中, 已下载, 失败, ...)\n"
     "  --json       one JSON object per task and line\n"},
    {"add", "add --prompt TEXT [--image F]... [--video F]... [--audio F]... [--model M] [--ratio R]\n"
            "             [--resolution R] [--duration D] [--submit]",
     "add a task (and submit it); prints its number",
     "  Reference files stay where they are; each must exist and be of its kind.\n"
     "  Options not given take the workbench's defaults.\n"},
    {"submit", "submit N...", "submit the tasks numbered N", ""},
    {"wait", "wait N... [--timeout S]", "follow the tasks until each has its video on disk or failed",
     "  Exit status 0 when every task was downloaded, 1 when any failed or the time ran out.\n"},
    {"storyboard", "storyboard FILE [--model M] [--ratio R] [--resolution R] [--duration-mode M]\n"
                   "             [--quality Q] [--submit]",
     "parse a script through the service and add one task per shot; prints their numbers",
     "  As the workbench's storyboard does: each shot's prompt, its duration fitted to the model,\n"
     "  and the pictures its label lines name in the asset folder or beside the script.\n"
     "  --duration-mode M   smart, fixed_15 (default) or fixed_30\n"
     "  --quality Q         cheap (default) or expensive\n"},
    {"login", "login [--user NAME]", "sign in; the password is asked for, or read from standard input",
     "  The password is never an argument: on a terminal it is asked for without echo,\n"
     "  otherwise it is the first line of standard input (then --user is needed).\n"},
    {"logout", "logout", "sign out", ""},
    {"balance", "balance", "print the account's balance in points", ""},
};

const Command* findCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::string commandHelp(const Command& c) {
  return std::string("Usage: velloran [--data-dir DIR] [--origin URL] ") + c.usage + "\n" + c.summary + ".\n" +
         (c.details[0] ? std::string("\n") + c.details : "");
}

std::string overview() {
  std::string out =
      "Usage: velloran [--data-dir DIR] [--origin URL] COMMAND [ARG]...\n"
      "Works with the program running over the data directory (the window or --serve), or starts\n"
      "one without a window for the command.\n\nCommands:\n";
  for (const Command& c : kCommands) {
    std::string row = std::string("  ") + c.name;
    row.resize(12, ' ');
    out += row + c.summary + "\n";
  }
  out += "\n'velloran COMMAND --help' tells more of one command.\n";
  return out;
}

int usage(const std::string& text) {
  std::fprintf(stderr, "velloran: %s\n", text.c_str());
  return kUsage;
}

int failed(const std::string& text) {
  std::fprintf(stderr, "velloran: %s\n", text.c_str());
  return kFailed;
}

// Columns a text takes on a terminal: the wide scripts (CJK and the full-width forms) take two.
size_t columns(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte of a UTF-8 character tells its length. Three bytes or more count as two
    // columns, an approximation that fits CJK: "状态" is 6 bytes and 4 columns, "é" 2 bytes and 1
    // column.
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += len >= 3 ? 2 : 1;
    i += len;
  }
  return n;
}

std::string padded(const std::string& s, size_t width) {
  const size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return s;
}

std::string percent(const Json& t) {
  const double p = base::optDouble(t, "progress").value_or(0);
  // Progress is a fraction; adding 0.5 rounds to the nearest whole: 0.256 gives 26.1 and so 26%. A
  // task without progress shows 0%.
  return std::to_string(static_cast<int>(p * 100 + 0.5)) + "%";
}

// The options of a command: flags, and values that may repeat.
struct Parsed {
  // Keyed by the option as typed, dashes included; repeated values stay in the order given, which
  // `add` passes on for its reference files.
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
  std::vector<std::string> words;
};

base::Result<Parsed> parseOptions(const std::vector<std::string>& args, const std::set<std::string>& valued,
                                  const std::set<std::string>& flags) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The next argument is taken as the value whatever it looks like, so "--prompt -x" gives "-x".
    // A lone "-" is a word, and "--model=M" is refused as unknown.
    if (valued.count(a)) {
      if (i + 1 >= args.size()) return base::Error(a + " needs a value");
      p.values[a].push_back(args[++i]);
    } else if (flags.count(a)) {
      p.flags.insert(a);
    } else if (a.size() > 1 && a[0] == '-') {
      return base::Error("unknown option '" + a + "'");
    } else {
      p.words.push_back(a);
    }
  }
  return p;
}

std::string last(const Parsed& p, const std::string& key) {
  auto it = p.values.find(key);
  // The last of repeated values wins. An option that was not given and one given as "" both answer
  // "".
  return it == p.values.end() || it->second.empty() ? "" : it->second.back();
}

base::Result<std::vector<int>> taskNumbers(const std::vector<std::string>& words) {
  std::vector<int> ids;
  for (const std::string& w : words) {
    char* end = nullptr;
    const long n = std::strtol(w.c_str(), &end, 10);
    // `end` must reach the end of the word, so "12x" is refused. The upper limit keeps the number
    // inside an int and also catches strtol's LONG_MAX for overflowing input.
    if (w.empty() || *end != '\0' || n <= 0 || n > 1000000000) return base::Error("not a task number: " + w);
    ids.push_back(static_cast<int>(n));
  }
  if (ids.empty()) return base::Error("name at least one task number");
  return ids;
}

base::Result<std::vector<Json>> tasksOf(CliBridge& b) {
  auto list = b.call("GetTasks");
  if (!list) return list.error();
  if (!list->is_array()) return base::Error("程序的任务列表无法解析");
  return std::vector<Json>(list->begin(), list->end());
}

// The pointer leads into `tasks` and is good only while that vector lives unchanged. A task
// without an id counts as 0, a number taskNumbers refuses.
const Json* findTask(const std::vector<Json>& tasks, int id) {
  for (const Json& t : tasks) {
    if (base::optInt64(t, "id").value_or(0) == id) return &t;
  }
  return nullptr;
}

// ---- the commands ----

int tasksCommand(CliBridge& b, const Parsed& p) {
  auto tasks = tasksOf(b);
  if (!tasks) return failed(tasks.error().message());
  const std::string only = last(p, "--status");
  const bool json = p.flags.count("--json") != 0;
  if (!json) std::printf("%s%s%s%s%s\n", padded("#", 6).c_str(), padded("状态", 10).c_str(), padded("进度", 6).c_str(),
                         padded("模型", 16).c_str(), "提示词");
  for (const Json& t : *tasks) {
    const std::string st = base::optString(t, "status").value_or("");
    if (!only.empty() && st != only) continue;
    if (json) {
      std::printf("%s\n", t.dump().c_str());
      continue;
    }
    std::printf("%s%s%s%s%s\n", padded(std::to_string(base::optInt64(t, "id").value_or(0)), 6).c_str(),
                padded(st, 10).c_str(), padded(percent(t), 6).c_str(),
                padded(base::optString(t, "model").value_or(""), 16).c_str(),
                base::utf8Truncate(oneLine(base::optString(t, "prompt").value_or("")), 40).c_str());
  }
  return kOK;
}

// A program started for the command stops when the command ends: a submission it runs must first
// reach the service's answer (a job, or a refusal), or the stop would cut it short.
int untilSent(CliBridge& b, const std::vector<int>& ids) {
  // A program that was already running keeps going after this command, so there is nothing to wait
  // for.
  if (!b.started()) return kOK;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    auto tasks = tasksOf(b);
    if (!tasks) return failed(tasks.error().message());
    // A task that has vanished from the list has the status "", which is not kSubmitting, so it
    // cannot hold the wait open.
    const auto statusOf = [&](int id) {
      const Json* t = findTask(*tasks, id);
      return t ? base::optString(*t, "status").value_or("") : std::string();
    };
    // With no ids, as when every submission was refused, this is true at once.
    if (std::none_of(ids.begin(), ids.end(), [&](int id) { return statusOf(id) == status::kSubmitting; })) {
      // Every answer is in: a refusal shows as a failure, or as a draft again with its reason.
      int code = kOK;
      for (int id : ids) {
        const std::string st = statusOf(id);
        const Json* t = findTask(*tasks, id);
        const std::string why = t ? base::optString(*t, "error_msg").value_or("") : std::string();
        if (st == status::kFailed || (st == status::kDraft && !why.empty())) {
          std::fprintf(stderr, "velloran: 任务 #%d: %s\n", id, why.c_str());
          code = kFailed;
        }
      }
      return code;
    }
    if (std::chrono::steady_clock::now() >= end) return failed("提交未在 10 分钟内得到答复");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int submitCommand(CliBridge& b, const std::vector<int>& ids) {
  // A refused task does not stop the ones after it, but its failure decides the exit status even
  // when the rest are sent.
  int code = kOK;
  std::vector<int> sent;
  for (int id : ids) {
    if (auto st = b.call("SubmitTask", Json::array({id})); !st) {
      std::fprintf(stderr, "velloran: 任务 #%d: %s\n", id, st.error().message().c_str());
      code = kFailed;
    } else {
      sent.push_back(id);
    }
  }
  const int after = untilSent(b, sent);
  return code != kOK ? code : after;
}

// The shots into task requests by the pages' own rules (rules/storyboard.js, assets.js,
// options.js): what the workbench's storyboard does with a parse, minus its text-to-image list.
constexpr const char* kShotsToTasks = R"JS(
(function (res, pool, models, options, model, autoMatch, maxImages) {
  var S = VlStoryboard, A = VlAssets, O = VlOptions;
  var result = S.readResult(res);
  if (!result) return JSON.stringify({ error: '返回内容不是分镜 JSON' });
  var limit = O.promptLimit(models, model);
  var out = [];
  result.shots.forEach(function (shot) {
    if (!shot) return;
    var text = S.shotText(result, shot);
    var refs = { prompt: text, images: [] };
    if (autoMatch && pool.length) refs = A.extractLabelRefs(text, pool, true);
    var images = [];
    refs.images.concat(S.shotEntityImages(result, shot, [])).forEach(function (p) {
      if (images.indexOf(p) < 0 && images.length < maxImages) images.push(p);
    });
    if (limit && O.charCount(refs.prompt) > limit) {
      out.push({ shot: String(shot.id), skipped: '提示词超过模型上限 ' + limit + ' 字' });
      return;
    }
    out.push({ shot: String(shot.id), prompt: refs.prompt, images: images,
               duration: String(O.clampDuration(models, options, model, shot.duration)) });
  });
  return JSON.stringify({ shots: out });
})
)JS";

// Goes through five stages: read the script, gather models and pictures, have the service parse
// it, plan the shots in kShotsToTasks, then create a task per planned shot. An error that ends the
// command before the last stage has added no task; in the last one a bad shot is reported and
// passed over.
int storyboardCommand(CliBridge& b, const Parsed& p) {
  std::error_code ec;
  // An empty path makes canonical fail with `ec`, so a missing argument gets past this line and is
  // refused by the count below, before words[0] is used in a message.
  const fs::path script = fs::canonical(p.words.empty() ? "" : p.words[0], ec);
  if (p.words.size() != 1) return usage("storyboard needs one script file");
  if (ec || !fs::is_regular_file(script, ec)) return usage("文件不存在: " + p.words[0]);
  // The program reads the file, not this process, hence the full path: a relative one could be
  // taken from the program's own directory.
  auto text = b.call("ReadTextFile", Json::array({script.string()}));
  if (!text) return failed("读取剧本失败: " + text.error().message());
  if (!text->is_string() || base::trimSpace(text->get<std::string>()).empty()) return failed("剧本内容为空");
  auto models = b.call("GetModels");
  if (!models) return failed(models.error().message());
  // The program's answers are read leniently too: a field of another type is an empty one.
  const Json* listed = base::optArray(*models, "models");
  const Json modelList = listed ? *listed : Json::array();
  const Json* offered = base::optObject(*models, "options");
  const Json options = offered ? *offered : Json::object();
  std::string model = last(p, "--model");
  if (model.empty() && modelList.is_array() && !modelList.empty()) model = base::optString(modelList[0], "model").value_or("");
  // The pool the label lines are matched in: the library, and the files beside the script.
  auto settings = b.call("GetSettings");
  // If the settings cannot be read, matching is off; if they lack the field, it is on.
  const bool autoMatch = settings && base::optBool(*settings, "autoMatch").value_or(true);
  Json pool = Json::array();
  std::set<std::string> known;
  for (auto items : {b.call("ListAssets"), b.call("ScanAssetDir", Json::array({script.parent_path().string()}))}) {
    if (!items || !items->is_array()) continue;
    for (const Json& a : *items) {
      // insert tells whether the path is new, so a picture found in both lists is kept once, with
      // the library's entry, which comes first.
      if (known.insert(base::optString(a, "path").value_or("")).second) pool.push_back(a);
    }
  }
  std::string durationMode = last(p, "--duration-mode"), quality = last(p, "--quality");
  auto parsed = b.call("StoryboardParse", Json::array({text->get<std::string>(), durationMode.empty() ? "fixed_15" : durationMode,
                                                       quality.empty() ? "cheap" : quality}));
  if (!parsed) return failed("解析失败: " + parsed.error().message());
  auto rules = PageRules::load({"rules/assets.js", "rules/options.js", "rules/storyboard.js"});
  if (!rules) return failed(rules.error().message());
  const Json answer = parsed->is_string() ? Json(parsed->get<std::string>()) : *parsed;
  // Calls the function expression with its arguments written in as JSON, which are literals to the
  // script, so quotes in a prompt cannot break the expression. The 9 is maxImages, the most
  // pictures one shot keeps.
  auto planned = (*rules)->evaluate(std::string(kShotsToTasks) + "(" + answer.dump() + "," + pool.dump() + "," +
                                    modelList.dump() + "," + options.dump() + "," +
                                    Json(model).dump() + "," + (autoMatch ? "true" : "false") + ", 9)");
  if (!planned) return failed(planned.error().message());
  auto plan = base::parseJson(*planned);
  if (!plan || !plan->is_object()) return failed("分镜无法读取");
  if (auto err = base::optString(*plan, "error")) return failed(*err);
  std::vector<int> created;
  const Json* shots = base::optArray(*plan, "shots");
  for (const Json& shot : shots ? *shots : Json::array()) {
    const std::string id = base::optString(shot, "shot").value_or("");
    // Over the model's prompt limit. Such a shot is reported and left out; it makes the command
    // fail only if no task results at all.
    if (auto why = base::optString(shot, "skipped")) {
      std::fprintf(stderr, "velloran: 分镜 %s 跳过: %s\n", id.c_str(), why->c_str());
      continue;
    }
    const Json* images = base::optArray(shot, "images");
    Json req{{"prompt", base::optString(shot, "prompt").value_or("")}, {"images", images ? *images : Json::array()},
             {"videos", Json::array()}, {"audios", Json::array()}, {"model", model},
             {"duration", base::optString(shot, "duration").value_or("")}};
    // Sent only when given, so the program's own choice applies otherwise.
    if (const std::string v = last(p, "--ratio"); !v.empty()) req["aspectRatio"] = v;
    if (const std::string v = last(p, "--resolution"); !v.empty()) req["resolution"] = v;
    auto made = b.call("CreateTask", Json::array({req}));
    if (!made || !made->is_number_integer()) {
      std::fprintf(stderr, "velloran: 分镜 %s 添加失败: %s\n", id.c_str(), made ? "?" : made.error().message().c_str());
      continue;
    }
    created.push_back(static_cast<int>(made->get<int64_t>()));
    std::printf("%d\n", created.back());
  }
  // stdout may be buffered when piped; flushing puts the numbers ahead of the summary where both
  // streams meet.
  std::fflush(stdout);
  std::fprintf(stderr, "velloran: 剧本解析完成: 新增 %zu 个任务\n", created.size());
  if (created.empty()) return kFailed;
  return p.flags.count("--submit") ? submitCommand(b, created) : kOK;
}

int addCommand(CliBridge& b, const Parsed& p) {
  const std::string prompt = last(p, "--prompt");
  if (base::trimSpace(prompt).empty()) return usage("add needs --prompt TEXT");
  Json req{{"prompt", prompt}};
  // Per row: the option, the request's field, the kind assetTypeOf must answer and the word for
  // the message. Checking runs before CreateTask, so one bad file means no task is added.
  for (auto [flag, key, kind, word] : {std::tuple{"--image", "images", "image", "图片"},
                                       {"--video", "videos", "video", "视频"},
                                       {"--audio", "audios", "audio", "音频"}}) {
    Json list = Json::array();
    auto it = p.values.find(flag);
    for (const std::string& f : it == p.values.end() ? std::vector<std::string>{} : it->second) {
      std::error_code ec;
      // Resolved against this process's directory and with links followed, so the kind below is
      // judged by the target's file name.
      const fs::path real = fs::canonical(f, ec);
      if (ec || !fs::is_regular_file(real, ec)) return usage("文件不存在: " + f);
      if (app::assetTypeOf(real.filename().string()) != kind) return usage(std::string("不是") + word + "文件: " + f);
      list.push_back(real.string());
    }
    req[key] = list;
  }
  for (auto [flag, key] : {std::pair{"--model", "model"}, {"--ratio", "aspectRatio"},
                           {"--resolution", "resolution"}, {"--duration", "duration"}}) {
    if (const std::string v = last(p, flag); !v.empty()) req[key] = v;
  }
  auto id = b.call("CreateTask", Json::array({req}));
  if (!id) return failed(id.error().message());
  const int64_t n = id->is_number_integer() ? id->get<int64_t>() : 0;
  if (n <= 0) return failed("任务未能创建");
  std::printf("%lld\n", static_cast<long long>(n));
  std::fflush(stdout);
  if (p.flags.count("--submit")) return submitCommand(b, {static_cast<int>(n)});
  return kOK;
}

// States waitCommand stops following, as it does a finished download; they make its exit status 1.
bool endedBadly(const std::string& st) {
  return st == status::kFailed || st == status::kDownloadFailed || st == status::kTimedOut;
}

// Polls the task list twice a second and rebuilds one line per task. Ends when each task is
// downloaded or has ended badly, when the time is up, or when a number is not in the list, which
// also applies to a task deleted during the wait.
int waitCommand(CliBridge& b, const std::vector<int>& ids, double timeoutS) {
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeoutS * 1000));
  std::map<int, std::string> shown;   // the status last printed for each task
  std::set<int> askedDownload;         // a finished job this command asked to download
  bool drawn = false;
  for (;;) {
    auto tasks = tasksOf(b);
    if (!tasks) return failed(tasks.error().message());
    bool all = true, anyFailed = false;
    std::vector<std::string> lines, statuses;
    for (int id : ids) {
      const Json* t = findTask(*tasks, id);
      if (!t) return usage("没有任务 #" + std::to_string(id));
      const std::string st = base::optString(*t, "status").value_or("");
      statuses.push_back(st);
      std::string line = "#" + std::to_string(id) + " " + st;
      if (st == status::kDownloading) {
        const int64_t done = base::optInt64(*t, "downloaded").value_or(0), total = base::optInt64(*t, "downloadTotal").value_or(0);
        const int64_t speed = base::optInt64(*t, "downloadSpeed").value_or(0);
        // Bytes to MB by 2^20 and to KB by 2^10: 52428800 shows as 50 MB, 1536000 per second as
        // 1500 KB/s.
        line += " " + std::to_string(done >> 20) + "/" + std::to_string(total >> 20) + " MB " +
                std::to_string(speed >> 10) + " KB/s";
      } else if (st == status::kGenerating || st == status::kQueued) {
        line += " " + percent(*t);
      }
      const std::string video = base::optString(*t, "video_path").value_or("");
      // Needs the path too: a status that arrives before it leaves the task in the last branch,
      // and the loop looks again.
      if (st == status::kDownloaded && !video.empty()) {
        line += " " + video;
      } else if (endedBadly(st)) {
        anyFailed = true;
        line += ": " + oneLine(base::optString(*t, "error_msg").value_or(""));
      } else {
        all = false;
      }
      // A finished job nobody downloads here (it was sent by an earlier run): fetched as the
      // row's download button would.
      if (st == status::kCompleted && !askedDownload.count(id)) {
        // Remembered before the call, so a refused download is asked once and not every half
        // second; its reason appears in that round's line alone.
        askedDownload.insert(id);
        if (auto dl = b.call("DownloadVideo", Json::array({id})); !dl) line += "（" + dl.error().message() + "）";
      }
      lines.push_back(line);
    }
    if (terminal) {
      if (drawn) std::printf("\x1b[%zuA", lines.size());
      for (const auto& l : lines) std::printf("\r\x1b[2K%s\n", l.c_str());
      drawn = true;
    } else {
      // Plain lines come with each change of status, not with every tick of the progress.
      for (size_t i = 0; i < ids.size(); ++i) {
        // A task not printed yet has "" here, so its first status counts as a change.
        if (shown[ids[i]] == statuses[i]) continue;
        shown[ids[i]] = statuses[i];
        std::printf("%s\n", lines[i].c_str());
      }
    }
    std::fflush(stdout);
    if (all) {
      if (!anyFailed) return kOK;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (endedBadly(statuses[i])) std::fprintf(stderr, "velloran: %s\n", lines[i].c_str());
      }
      return kFailed;
    }
    // Checked after the look at the tasks, so even a tiny timeout gives one full round.
    if (std::chrono::steady_clock::now() >= end) return failed("等待超时");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// A line from the terminal without echo, or from standard input.
std::string readSecret(const char* prompt) {
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "%s", prompt);
    // The old settings are kept whole and put back after the line; TCSAFLUSH also discards what
    // was typed before the change took effect.
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::getline(std::cin, line);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter that ended the line was not echoed, so the cursor is moved on here.
    std::fprintf(stderr, "\n");
  } else {
    std::getline(std::cin, line);
  }
  // From input with CRLF line ends, where getline leaves the CR behind.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int loginCommand(CliBridge& b, const Parsed& p) {
  std::string user = last(p, "--user");
  if (user.empty()) {
    // The first line of piped input is taken as the password, so the name cannot be read from
    // there as well.
    if (!::isatty(STDIN_FILENO)) return usage("login reads the password from standard input: give --user NAME");
    std::fprintf(stderr, "账号: ");
    std::getline(std::cin, user);
  }
  std::string password = readSecret("密码: ");
  auto r = b.call("Login", Json::array({user, password}));
  // Overwrites this copy as soon as the call is back, before either outcome returns.
  std::fill(password.begin(), password.end(), '\0');
  if (!r) return failed(r.error().message());
  const std::string msg = base::optString(*r, "msg").value_or("");
  // A refused sign-in arrives as a successful call with `ok` false, apart from the call failing
  // above.
  if (!base::optBool(*r, "ok").value_or(false)) return failed(msg.empty() ? "登录失败" : msg);
  std::printf("%s：%s（余额 %s 积分）\n", msg.c_str(), base::optString(*r, "account").value_or("").c_str(),
              base::trimNum(base::optDouble(*r, "balance").value_or(0)).c_str());
  return kOK;
}

}  // namespace

const std::vector<std::string>& commandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Command& c : kCommands) v.push_back(c.name);
    // Added by hand: `help` has no row in kCommands and is handled before findCommand.
    v.push_back("help");
    return v;
  }();
  return names;
}

std::optional<size_t> commandIndex(const std::vector<std::string>& args) {
  // Steps over the two global options with their values: {"--data-dir", "/d", "tasks"} gives 2.
  // Another option or an unknown word in front means there is no command, and a command name after
  // that point is not looked for.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data-dir" || a == "--origin") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') return std::nullopt;
    for (const std::string& n : commandNames()) {
      if (a == n) return i;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

int runCommand(const std::vector<std::string>& args) {
  const auto at = commandIndex(args);
  if (!at) return usage("no command");
  std::optional<std::string> origin, dataDir;
  // commandIndex has let only option and value pairs stand before the command, so steps of two are
  // enough: with at = 4, i takes 0 and 2. A repeated option keeps its last value.
  for (size_t i = 0; i + 1 < *at; i += 2) {
    (args[i] == "--origin" ? origin : dataDir) = args[i + 1];
  }
  const std::string name = args[*at];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(*at) + 1, args.end());
  if (name == "help") {
    const Command* c = rest.empty() ? nullptr : findCommand(rest[0]);
    std::fputs(c ? commandHelp(*c).c_str() : overview().c_str(), stdout);
    return kOK;
  }
  // Not null: commandIndex accepts only names of the table and `help`, which has returned already.
  const Command& cmd = *findCommand(name);
  // Looked for before parsing, so --help works beside wrong options and without opening the
  // bridge.
  for (const std::string& a : rest) {
    if (a == "--help" || a == "-h") {
      std::fputs(commandHelp(cmd).c_str(), stdout);
      return kOK;
    }
  }
  // For each command the options that take a value, then the bare flags. `at` below needs a row
  // for each name in kCommands.
  static const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> kOptions = {
      {"tasks", {{"--status"}, {"--json"}}},
      {"add", {{"--prompt", "--image", "--video", "--audio", "--model", "--ratio", "--resolution", "--duration"}, {"--submit"}}},
      {"submit", {{}, {}}},
      {"wait", {{"--timeout"}, {}}},
      {"storyboard", {{"--model", "--ratio", "--resolution", "--duration-mode", "--quality"}, {"--submit"}}},
      {"login", {{"--user"}, {}}},
      {"logout", {{}, {}}},
      {"balance", {{}, {}}},
  };
  const auto& [valued, flags] = kOptions.at(name);
  auto p = parseOptions(rest, valued, flags);
  if (!p) return usage(p.error().message() + "\nTry 'velloran " + name + " --help' for more information.");
  // Numbers and words are checked before the bridge is opened, so a mistyped command does not
  // start a program.
  std::vector<int> ids;
  if (name == "submit" || name == "wait") {
    auto n = taskNumbers(p->words);
    if (!n) return usage(n.error().message());
    ids = *n;
  } else if (name == "storyboard") {
    if (p->words.size() != 1) return usage("storyboard needs one script file");
  } else if (!p->words.empty()) {
    return usage("unexpected argument '" + p->words[0] + "'");
  }
  double timeoutS = 24 * 3600;
  if (const std::string t = last(*p, "--timeout"); !t.empty()) {
    char* end = nullptr;
    timeoutS = std::strtod(t.c_str(), &end);
    // Written as !(x > 0) so that NaN is refused along with 0 and negative numbers.
    if (*end != '\0' || !(timeoutS > 0)) return usage("--timeout needs a number of seconds");
  }

  // The override has to be in place before DefaultDataDir() is asked for the directory to open.
  if (dataDir) state::SetDataDirOverride(*dataDir);
  auto bridge = CliBridge::open(state::DefaultDataDir(), origin);
  if (!bridge) return failed(bridge.error().message());
  CliBridge& b = **bridge;
  // A program started for the command signs in from the saved credentials, as the pages ask it to.
  if (b.started() && name != "login") (void)b.call("TryAutoLogin");
  if (name == "tasks") return tasksCommand(b, *p);
  if (name == "add") return addCommand(b, *p);
  if (name == "submit") return submitCommand(b, ids);
  if (name == "wait") return waitCommand(b, ids, timeoutS);
  if (name == "storyboard") return storyboardCommand(b, *p);
  if (name == "login") return loginCommand(b, *p);
  if (name == "logout") {
    if (auto st = b.call("Logout"); !st) return failed(st.error().message());
    std::printf("已退出登录\n");
    return kOK;
  }
  // `balance` is what remains here: the other names have returned above.
  auto st = b.call("AuthState");
  if (!st) return failed(st.error().message());
  if (!base::optBool(*st, "authed").value_or(false)) return failed("未登录");
  std::printf("%s 积分\n", base::trimNum(base::optDouble(*st, "balance").value_or(0)).c_str());
  return kOK;
}

}  // namespace velloran::shell
