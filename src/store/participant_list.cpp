#include "store/participant_list.h"

#include "store/identity.h"
#include "util/json.h"

namespace local_state {

namespace {

// Event handler for nlohmann's SAX parser: collects "id", "username" and "email" of each object
// that is an element of the top-level array. A later duplicate key replaces an earlier one, and
// a member of another type counts as missing, as in a parsed document.
class ParticipantMembers : public util::Json::json_sax_t {
 public:
  explicit ParticipantMembers(std::string_view platform) : platform_(platform) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) return false;                    // not an array
    if (depth_ == 2 && member_) *member_ = Member{};  // an object value is not a string
    if (depth_ == 1) element_ = {};
    ++depth_;
    member_ = nullptr;
    return true;
  }
  bool key(string_t& name) override {
    member_ = nullptr;
    if (depth_ != 2) return true;
    if (name == "id")
      member_ = &element_.id;
    else if (name == "username")
      member_ = &element_.username;
    else if (name == "email")
      member_ = &element_.email;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) {
      auto handle = handle_id_from_members(platform_, element_.id.text(), element_.username.text(),
                                           element_.email.text());
      if (handle) handle_ids_.push_back(std::move(*handle));
    }
    member_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 2 && member_) *member_ = Member{};
    ++depth_;
    member_ = nullptr;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::vector<std::string> take() { return std::move(handle_ids_); }

 private:
  struct Member {
    bool is_string = false;
    std::string value;
    const std::string* text() const { return is_string ? &value : nullptr; }
  };
  struct Element {
    Member id, username, email;
  };

  bool value(const std::string* text) {
    if (depth_ == 0) return false;  // a scalar document is not an array
    if (depth_ == 2 && member_) {
      member_->is_string = text != nullptr;
      member_->value = text ? *text : std::string();
    }
    member_ = nullptr;
    return true;
  }

  std::string_view platform_;
  int depth_ = 0;
  Element element_;
  Member* member_ = nullptr;
  std::vector<std::string> handle_ids_;
};

}  // namespace

std::optional<std::vector<std::string>> participant_list_handle_ids(
    std::string_view platform, std::string_view participants_json) {
  ParticipantMembers members(platform);
  bool parsed = util::Json::sax_parse(participants_json.begin(), participants_json.end(), &members,
                                      nlohmann::detail::input_format_t::json, true);
  if (!parsed) return std::nullopt;
  return members.take();
}

}  // namespace local_state
