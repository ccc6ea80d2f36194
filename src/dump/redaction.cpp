#include "dump/redaction.hpp"

#include <algorithm>
#include <array>

namespace vask {
namespace {

// Ordered as the documentation lists them.
constexpr std::array<std::string_view, 48> kDefaultNames = {
    "password",            "passwords",           "passwd",
    "pwd",                 "pw",                  "=pass",
    "passphrase",          "passcode",            "secret",
    "secrets",             "token",               "auth",
    "authorization",       "bearer",              "jwt",
    "cookie",              "cookies",             "session",
    "session_id",          "session_key",         "csrf_token",
    "xsrf_token",          "csrfmiddlewaretoken", "access_token",
    "refresh_token",       "auth_token",          "api_key",
    "access_key",          "secret_key",          "private_key",
    "signing_key",         "encryption_key",      "master_key",
    "client_secret",       "credential",          "credentials",
    "credit_card",         "card_number",         "cvv",
    "cvc",                 "pin",                 "ssn",
    "otp",                 "signature",           "dsn",
    "database_url",        "connection_string",   "=key",
};

// Words that, right after a secret's words, say that the value describes the
// secret (how many, how long, what kind, when it expires, whether it is on)
// instead of holding it.
constexpr std::array<std::string_view, 26> kQualifierWords = {
    "count", "counts", "counter", "len",     "length",   "size",   "max",    "min",        "limit",
    "type",  "types",  "kind",    "name",    "names",    "field",  "fields", "timeout",    "ttl",
    "age",   "expiry", "expires", "enabled", "required", "policy", "prefix", "expiration",
};

bool is_qualifier(std::string_view word) {
  return std::find(kQualifierWords.begin(), kQualifierWords.end(), word) != kQualifierWords.end();
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; }

}  // namespace

std::span<const std::string_view> default_redact_names() noexcept { return kDefaultNames; }

void split_name_words(std::string_view name, std::string& buffer,
                      std::vector<std::string_view>& words) {
  buffer.clear();
  words.clear();
  // Lower-cased words are never longer than the name: with this capacity
  // buffer never reallocates, so views into it stay valid.
  buffer.reserve(name.size());
  size_t start = 0;
  bool in_word = false;
  auto close = [&] {
    if (in_word) words.emplace_back(buffer.data() + start, buffer.size() - start);
    in_word = false;
  };
  auto add = [&](char c) {
    if (!in_word) {
      start = buffer.size();
      in_word = true;
    }
    buffer.push_back(c);
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (is_upper(c)) {
      const bool after_lower = i > 0 && is_lower(name[i - 1]);
      const bool ends_capitals =
          i > 0 && is_upper(name[i - 1]) && i + 1 < name.size() && is_lower(name[i + 1]);
      if (after_lower || ends_capitals) close();
      add(static_cast<char>(c - 'A' + 'a'));
    } else if (is_lower(c)) {
      add(c);
    } else {
      close();
    }
  }
  close();
}

bool Redaction::has_words(std::string_view configured) {
  if (!configured.empty() && configured.front() == '=') configured.remove_prefix(1);
  std::string buffer;
  std::vector<std::string_view> words;
  split_name_words(configured, buffer, words);
  return !words.empty();
}

Redaction::Redaction(std::span<const std::string> names) {
  std::string buffer;
  std::vector<std::string_view> words;
  for (const std::string& name : names) {
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) continue;
    std::string_view text = name;
    Entry entry;
    if (!text.empty() && text.front() == '=') {
      entry.whole_name = true;
      text.remove_prefix(1);
    }
    split_name_words(text, buffer, words);
    if (words.empty()) continue;  // refused by has_words() before
    for (std::string_view w : words) {
      entry.words.emplace_back(w);
      entry.joined.append(w);
    }
    const auto index = static_cast<uint32_t>(entries_.size());
    by_first_word_[entry.words.front()].push_back(index);
    if (entry.words.size() > 1) by_joined_[entry.joined].push_back(index);
    entries_.push_back(std::move(entry));
    names_.push_back(name);
  }
}

bool Redaction::matches_at(const std::vector<std::string_view>& words, size_t i) const {
  const size_t n = words.size();
  auto counts = [&](const Entry& e, size_t end) {
    if (e.whole_name) return i == 0 && end == n;
    return end == n || !is_qualifier(words[end]);
  };
  if (auto it = by_first_word_.find(words[i]); it != by_first_word_.end()) {
    for (const uint32_t index : it->second) {
      const Entry& e = entries_[index];
      const size_t k = e.words.size();
      if (i + k > n) continue;
      if (!std::equal(e.words.begin(), e.words.end(), words.begin() + static_cast<ptrdiff_t>(i))) {
        continue;
      }
      if (counts(e, i + k)) return true;
    }
  }
  if (auto it = by_joined_.find(words[i]); it != by_joined_.end()) {
    for (const uint32_t index : it->second) {
      if (counts(entries_[index], i + 1)) return true;
    }
  }
  return false;
}

bool Redaction::is_secret(std::string_view name) const {
  if (entries_.empty()) return false;
  thread_local std::string buffer;
  thread_local std::vector<std::string_view> words;
  split_name_words(name, buffer, words);
  for (size_t i = 0; i < words.size(); ++i) {
    if (matches_at(words, i)) return true;
  }
  return false;
}

namespace {

bool looks_like_assignment_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// Replaces the password of every `scheme://user:password@host` in arg.
void hide_url_passwords(std::string& arg) {
  size_t from = 0;
  while ((from = arg.find("://", from)) != std::string::npos) {
    const size_t authority = from + 3;
    const size_t end = std::min(arg.find_first_of("/?# ", authority), arg.size());
    const size_t at = arg.rfind('@', end == 0 ? 0 : end - 1);
    from = authority;
    if (at == std::string::npos || at < authority) continue;
    const size_t colon = arg.find(':', authority);
    if (colon == std::string::npos || colon > at) continue;
    arg.replace(colon + 1, at - colon - 1, kRedacted);
    from = colon + 1 + kRedacted.size();
  }
}

}  // namespace

std::vector<std::string> redact_command_line(std::span<const std::string> args,
                                             const Redaction& redaction) {
  std::vector<std::string> out(args.begin(), args.end());
  if (!redaction.active()) return out;
  bool hide_next = false;
  for (std::string& arg : out) {
    const bool is_option = arg.size() > 1 && arg.front() == '-';
    if (hide_next) {
      hide_next = false;
      if (!is_option) {
        arg = kRedacted;
        continue;
      }
    }
    if (is_option && arg != "--") {
      const size_t dashes = arg.compare(0, 2, "--") == 0 ? 2 : 1;
      const std::string_view body = std::string_view(arg).substr(dashes);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      if (name.size() >= 2 && redaction.is_secret(name)) {
        if (eq == std::string_view::npos) {
          hide_next = true;
        } else {
          arg.replace(dashes + eq + 1, std::string::npos, kRedacted);
        }
      }
    } else if (const size_t eq = arg.find('='); eq != std::string::npos) {
      const std::string_view name = std::string_view(arg).substr(0, eq);
      if (looks_like_assignment_name(name) && redaction.is_secret(name)) {
        arg.replace(eq + 1, std::string::npos, kRedacted);
      }
    }
    hide_url_passwords(arg);
  }
  return out;
}

}  // namespace vask
