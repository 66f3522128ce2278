#pragma once
// Conversation files: one JSON Lines file per conversation under "conversations" in
// the data directory, plus a gap marker in `app_state` when the history has a hole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::store {

inline constexpr std::size_t kConversationReadWindow = 5000;

// 8 to 64 bytes of A-Z, a-z, 0-9 and "-".
bool conversation_id_valid(std::string_view id);
// The id in double quotes with quotes, backslashes and control characters escaped.
std::string conversation_id_quoted(std::string_view id);
// Throws StoreError("identificação de conversa inválida: ...") for a bad id.
void conversation_check_id(std::string_view id);

fs::path conversations_dir(const Store& store);
// Only for an id that passed the check.
fs::path conversation_file_path(const Store& store, const std::string& id);

// `items` must be an array. Throws StoreError with the command's text.
void conversation_append(Store& store, const std::string& id, const Json& items, bool gap);
// {"items": [...], "incomplete": bool}
Json conversation_read(Store& store, const std::string& id);
void conversation_delete(Store& store, const std::optional<std::string>& id, std::int64_t row_id);

}  // namespace nv::store
