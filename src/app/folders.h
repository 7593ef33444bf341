// The folder settings: written at start-up and by the settings commands while bound methods on
// other threads read them, so they have a lock of their own.
#pragma once

#include <mutex>
#include <string>

namespace velloran::app {

class Folders {
 public:
  std::string downloadDir() const { return get(&Folders::downloadDir_); }
  std::string assetDir() const { return get(&Folders::assetDir_); }
  std::string editorPath() const { return get(&Folders::editorPath_); }
  bool autoMatch() const {
    std::lock_guard lk(mu_);
    return autoMatch_;
  }
  void setDownloadDir(std::string v) { set(&Folders::downloadDir_, std::move(v)); }
  void setAssetDir(std::string v) { set(&Folders::assetDir_, std::move(v)); }
  void setEditorPath(std::string v) { set(&Folders::editorPath_, std::move(v)); }
  void setAutoMatch(bool v) {
    std::lock_guard lk(mu_);
    autoMatch_ = v;
  }

 private:
  std::string get(std::string Folders::*field) const {
    std::lock_guard lk(mu_);
    return this->*field;
  }
  void set(std::string Folders::*field, std::string v) {
    std::lock_guard lk(mu_);
    this->*field = std::move(v);
  }

  mutable std::mutex mu_;
  std::string downloadDir_, assetDir_, editorPath_;
  bool autoMatch_ = true;
};

}  // namespace velloran::app
