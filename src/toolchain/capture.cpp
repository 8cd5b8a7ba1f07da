/*
 * Collects a process's output up to a fixed limit and hands it out line by line while it may still
 * be arriving. One mutex guards the bytes, the end mark and the reading position, so writer and
 * reader can be different threads. Reading moves a position and removes nothing, so the full kept
 * output stays available.
 */
#include <algorithm>

#include "toolchain/internal.h"

namespace dovira::toolchain::internal {

bool Capture::append(std::string_view chunk) {
  std::lock_guard<std::mutex> g(m_);
  size_t room = data_.size() < static_cast<size_t>(limit_) ? static_cast<size_t>(limit_) - data_.size() : 0;
  if (chunk.size() <= room) {
    data_.append(chunk);
    return true;
  }
  // The part that fits is still kept: with room for 3 bytes, "abcde" stores "abc" and returns
  // false.
  data_.append(chunk.substr(0, room));
  return false;
}

void Capture::end() {
  std::lock_guard<std::mutex> g(m_);
  ended_ = true;
}

bool Capture::ended() const {
  std::lock_guard<std::mutex> g(m_);
  return ended_;
}

std::string Capture::bytes() const {
  std::lock_guard<std::mutex> g(m_);
  return data_;
}

Capture::Line Capture::line() {
  std::lock_guard<std::mutex> g(m_);
  Line out;
  for (;;) {
    // A "\r" ends a line at once, so a "\n" right after it, perhaps in a later chunk, is swallowed
    // here instead of yielding an empty line.
    if (lastCR_ && pos_ < data_.size()) {
      if (data_[pos_] == '\n') ++pos_;
      lastCR_ = false;
    }
    // Each byte is looked at once, however the line arrives in pieces.
    size_t brk = data_.find_first_of("\r\n", std::max(pos_, scanned_));
    if (skipping_) {
      if (brk == std::string::npos) {
        pos_ = scanned_ = data_.size();
        out.ended = ended_;
        return out;
      }
      skipping_ = false;
      lastCR_ = data_[brk] == '\r';
      pos_ = brk + 1;
      continue;
    }
    const size_t end = brk == std::string::npos ? data_.size() : brk;
    // An overlong line is cut without waiting for its break; skipping_ then drops the rest on
    // later calls.
    if (end - pos_ > maxLine_) {
      out.text = data_.substr(pos_, maxLine_);
      if (brk == std::string::npos) {
        skipping_ = true;
        pos_ = scanned_ = data_.size();
      } else {
        lastCR_ = data_[brk] == '\r';
        pos_ = brk + 1;
      }
      return out;
    }
    if (brk != std::string::npos) {
      out.text = data_.substr(pos_, brk - pos_);
      lastCR_ = data_[brk] == '\r';
      pos_ = brk + 1;
      return out;
    }
    if (ended_ && pos_ < data_.size()) {
      out.text = data_.substr(pos_);
      pos_ = data_.size();
      return out;
    }
    scanned_ = data_.size();
    out.ended = ended_;
    return out;
  }
}

}  // namespace dovira::toolchain::internal
