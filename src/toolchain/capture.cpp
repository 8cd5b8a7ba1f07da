#include "toolchain/internal.h"

namespace dovira::toolchain::internal {

bool Capture::append(std::string_view chunk) {
  std::lock_guard<std::mutex> g(m_);
  size_t room = data_.size() < static_cast<size_t>(limit_) ? static_cast<size_t>(limit_) - data_.size() : 0;
  if (chunk.size() <= room) {
    data_.append(chunk);
    return true;
  }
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
  if (lastCR_ && pos_ < data_.size()) {
    if (data_[pos_] == '\n') ++pos_;
    lastCR_ = false;
  }
  size_t brk = data_.find_first_of("\r\n", pos_);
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
  out.ended = ended_;
  return out;
}

}  // namespace dovira::toolchain::internal
