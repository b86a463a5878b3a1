#include "protocol/wsconn.h"

#include "json/json.h"

namespace vesk::protocol {

namespace {

// Encoding needs no lock; only the deadline and the write are serialised.
util::Result<std::string> envelopeFrame(std::string_view type, std::string_view req_id,
                                        std::string_view payload) {
  auto frame = Marshal(Envelope{std::string(type), std::string(req_id), std::string(payload)});
  if (!frame) return frame.error();
  frame->push_back('\n');
  return frame;
}

}  // namespace

util::Status WSConn::WriteEnvelope(std::string_view type, std::string_view req_id,
                                   std::string_view payload) {
  auto frame = envelopeFrame(type, req_id, payload);
  if (!frame) return frame.error();
  return WriteFrame(*frame);
}

util::Status WSConn::WriteEnvelopeBehind(std::string_view type, std::string_view req_id,
                                         std::string_view payload) {
  auto frame = envelopeFrame(type, req_id, payload);
  if (!frame) return frame.error();
  return WriteFrameBehind(std::move(*frame));
}

util::Status WSConn::WriteFrame(std::string_view frame) {
  std::lock_guard<std::mutex> lock(wmu_);
  conn_->SetWriteDeadline(net::Clock::now() + kWriteWait);
  return conn_->WriteText(frame);
}

util::Status WSConn::WriteFrameBehind(std::string frame) {
  std::lock_guard<std::mutex> lock(wmu_);
  return conn_->WriteTextBehind(std::move(frame), net::Clock::now() + kWriteWait);
}

util::Status WSConn::Ping() {
  std::lock_guard<std::mutex> lock(wmu_);
  conn_->SetWriteDeadline(net::Clock::now() + kWriteWait);
  return conn_->Ping();
}

util::Result<Envelope> WSConn::ReadEnvelope() {
  auto msg = conn_->Read();
  if (!msg) return msg.error();
  Envelope e;
  if (auto st = Unmarshal(msg->data, &e); !st) return st.error();
  return e;
}

}  // namespace vesk::protocol
