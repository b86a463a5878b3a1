#include "protocol/wsconn.h"

#include "json/json.h"

namespace vesk::protocol {

util::Result<std::string> EncodeFrame(std::string_view type, std::string_view req_id,
                                      std::string_view payload) {
  if (!payload.empty()) {
    if (auto st = json::Validate(payload); !st) {
      return util::Error::Wrapping("invalid payload: " + st.error().message(), st.error());
    }
  }
  json::Writer w;
  w.Reserve(type.size() + req_id.size() + payload.size() + 64);
  w.BeginObject();
  w.Text("type", type);
  w.TextOmitEmpty("req_id", req_id);
  w.RawOmitEmpty("payload", payload);
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  return text;
}

util::Status WSConn::WriteEnvelope(std::string_view type, std::string_view req_id,
                                   std::string_view payload) {
  // Encoding needs no lock; only the deadline and the write are serialised.
  auto frame = EncodeFrame(type, req_id, payload);
  if (!frame) return frame.error();
  std::lock_guard<std::mutex> lock(wmu_);
  conn_->SetWriteDeadline(net::Clock::now() + kWriteWait);
  return conn_->WriteText(*frame);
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
