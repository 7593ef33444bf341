// Realistic task content for the benchmarks: a 200-character Chinese prompt and two reference
// pictures per task, as a studio's shots carry.
#pragma once

#include <string>

#include "app/task_store.h"

namespace velloran::bench {

inline std::string chinesePrompt(int seed) {
  static const char* words[] = {"镜头", "缓慢", "推近", "一只", "橘猫", "在", "窗台", "上", "打盹",
                                "阳光", "洒落", "微风", "吹动", "窗帘", "画面", "温暖", "柔和"};
  std::string p;
  for (int i = 0; i < 100; ++i) p += words[(seed + i * 7) % 17];  // 2 characters a word: 200
  return p;
}

inline app::TaskDraft taskDraft(int i) {
  app::TaskDraft d;
  d.Prompt = chinesePrompt(i);
  d.Images = {"/home/user/素材/参考图_" + std::to_string(i) + "_a.png",
              "/home/user/素材/参考图_" + std::to_string(i) + "_b.jpg"};
  d.AspectRatio = "9:16";
  d.Resolution = "720p";
  d.Duration = "5";
  d.Model = "vl-video-2";
  return d;
}

}  // namespace velloran::bench
