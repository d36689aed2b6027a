#include "client/login_reply.h"

#include <utility>

#include "formats/rest/json_fields.h"

namespace rv::client {
namespace {

struct TokenReply {
  std::string token;
};
void ReadFields(formats::FieldReader& r, TokenReply* v) { r.Get("token", &v->token); }

}  // namespace

Result<std::string> LoginReplyToken(std::string_view body) {
  TokenReply reply = RV_TRY(formats::FromJsonText<TokenReply>(body));
  return std::move(reply.token);
}

}  // namespace rv::client
