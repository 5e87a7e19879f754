// Validation of the controller's source list into the source table.
#include "ffc_sources.h"

#include <arpa/inet.h>

#include <cctype>

#include "cvc_log.h"

namespace {

// The active table: ffc_sources() hands it out, ffc_process_configs rebuilds it, and reject erases
// refused sources from it.
ffc_source_table g_sources;
ffc_token_release_fn g_token_release = nullptr;

// Until ffc_set_token_release installs a release function, a token is only closed with
// plat_close_handle.
void release_token(plat_handle token) {
  if (g_token_release != nullptr) g_token_release(token);
  else plat_close_handle(token);
}

// Releases what the old table holds: logon tokens and date parsers.
void release_sources(ffc_source_table *table) {
  // Each held token is released before clear, because destroying a source_entry does not release
  // its plat_handle.
  for (auto &[id, source] : *table) {
    if (source.token != nullptr) {
      release_token(source.token);
      source.token = nullptr;
    }
  }
  // Clearing destroys the stream entries, and their ffc_date_parser_ptr members free both date
  // parsers through ffc_date_parser_free.
  table->clear();
}

// Whether the host is an IPv6 address, optionally with a numeric scope
// ("fe80::1%4").
bool is_ipv6_address(const std::string &host) {
  // With no '%', substr(0, npos) keeps the whole host. For "fe80::1%4" the address is "fe80::1"
  // and the scope is "4".
  const size_t pct = host.find('%');
  const std::string address = host.substr(0, pct);
  if (pct != std::string::npos) {
    const std::string scope = host.substr(pct + 1);
    // An empty scope ("fe80::1%") and a scope with any non-digit ("fe80::1%eth0") are both
    // refused.
    if (scope.empty()) return false;
    for (char c : scope)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  in6_addr a;
  // inet_pton returns 1 only for a valid IPv6 text, so IPv4 addresses and host names give false.
  return inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

// Appends one piece of a UNC path: one backslash between the path and the
// piece, one trailing backslash of the piece dropped.
void join_piece(std::string *path, const std::string &piece) {
  if (piece.empty()) return;
  size_t begin = 0, end = piece.size();
  // When the path already ends in a backslash, only one leading backslash of the piece is skipped.
  // Otherwise a separator is added unless the piece brings its own. Example: "\\\\" + "host" gives
  // "\\\\host", then + "share\\" gives "\\\\host\\share".
  const bool path_sep = !path->empty() && path->back() == '\\';
  if (path_sep) {
    if (piece[0] == '\\') begin = 1;
  } else if (piece[0] != '\\') {
    *path += '\\';
  }
  // The end > begin test keeps a piece of a single "\\" after a path ending in a backslash from
  // ending before it begins; such a piece appends nothing.
  if (end > begin && piece[end - 1] == '\\') --end;
  path->append(piece, begin, end - begin);
}

void log_config_error(const char *id, const std::string &text) {
  cvc_logm("ffc_process_configs", CVC_LOG_CRITICAL, id, "%s", text.c_str());
}

// Records a rejected source, logs it and takes the source out of the table.
void reject(std::vector<ffc_config_error> *errors, const std::string &source_id, const char *id,
            const std::string &text) {
  log_config_error(id, text);
  errors->push_back({source_id, text});
  // The entry exists because ffc_process_configs created it with try_emplace; erasing it keeps the
  // refused source out while the other sources stay.
  auto it = g_sources.find(source_id);
  if (it != g_sources.end()) {
    if (it->second.token != nullptr) release_token(it->second.token);
    g_sources.erase(it);
  }
}

// A stream failure: logged under process_streams, kept as the error text.
bool stream_error(std::string *error, const char *id, const std::string &text) {
  cvc_logm("process_streams", CVC_LOG_CRITICAL, id, "%s", text.c_str());
  *error = text;
  // Always false, so callers can write `return stream_error(...)`.
  return false;
}

// Names the part that is wrong: the source's time zone or the pattern.
std::string date_pattern_error(const std::string &pattern, const std::string &zone) {
  // Compilation only reports failure with a null parser, so the pattern is checked again to learn
  // whether the zone or the pattern is at fault.
  const ffc_date_fault fault = ffc_date_pattern_fault(pattern.c_str(), zone.c_str(), true);
  const std::string why = ffc_date_fault_text(fault);
  if (fault == FFC_DATE_FAULT_ZONE_NAME || fault == FFC_DATE_FAULT_ZONE_RULES)
    return "invalid timezone '" + zone + "' (" + why + ") for date pattern '" + pattern + "'";
  // When the fault has no text, the message reads "invalid date pattern 'P' in timezone 'Z'".
  return "invalid date pattern '" + pattern + "'" + (why.empty() ? "" : " (" + why + ")") +
         " in timezone '" + zone + "'";
}

}  // namespace

ffc_source_table &ffc_sources() { return g_sources; }

void ffc_set_token_release(ffc_token_release_fn release) { g_token_release = release; }

std::string ffc_build_directory_path(const std::string &host, const std::string &share,
                                     const std::string &directory) {
  // A local source gets its directory unchanged; the share is not used.
  if (host.empty()) return directory;
  std::string host_form = host;
  // The IPv6 address is rewritten into a host name. For example, host "fe80::1%4", share "s" and
  // directory "d" give "\\\\fe80--1s4.ipv6-literal.net\\s\\d".
  if (is_ipv6_address(host)) {
    for (char &c : host_form) {
      if (c == ':') c = '-';
      else if (c == '%') c = 's';
    }
    host_form += ".ipv6-literal.net";
  }
  std::string path = "\\\\";
  join_piece(&path, host_form);
  join_piece(&path, share);
  join_piece(&path, directory);
  return path;
}

bool process_streams(const ffc_config::ffc_source_config &config, std::string *error,
                     ffc_stream_table *streams, const ffc_config::source_config &source) {
  // Without host_timezone, both patterns are compiled with an empty zone text.
  const std::string zone = source.has_host_timezone() ? source.host_timezone() : std::string();
  for (const ffc_config::stream_config &sc : config.stream()) {
    const std::string &pattern = sc.filename_pattern();
    // A pattern used twice within one source fails the whole source. Entries inserted before a
    // failure disappear when reject erases that source.
    auto [it, inserted] = streams->try_emplace(pattern);
    if (!inserted)
      return stream_error(error, "FFC00103", "Stream pattern " + pattern + " already in use");
    stream_entry &s = it->second;
    if (pattern.size() > FFC_MAX_TEXT)
      return stream_error(error, "FFC00108", "invalid stream pattern '" + pattern + "'");
    s.pattern = pattern;
    const std::string &app = config.application_name();
    if (app.size() > FFC_MAX_TEXT)
      return stream_error(error, "FFC00109", "invalid application name '" + app + "'");
    s.application_name = app;

    if (sc.has_filename_timestamp_pattern()) {
      const std::string &dp = sc.filename_timestamp_pattern();
      // reset takes ownership of the compiled parser; a null result means compilation failed.
      s.filename_date_parser.reset(ffc_date_parser_compile(dp.c_str(), zone.c_str()));
      if (!s.filename_date_parser)
        return stream_error(error, "FFC00107", date_pattern_error(dp, zone));
      // The date rotation kind is set only with a configured file-name pattern. Otherwise
      // add_name_info detects the scheme from each name.
      s.rotation_kind = FFC_ROTATION_DATE;
    } else {
      s.rotation_kind = FFC_ROTATION_UNKNOWN;
    }
    if (sc.has_message_timestamp_pattern()) {
      const std::string &mp = sc.message_timestamp_pattern();
      s.message_date_parser.reset(ffc_date_parser_compile(mp.c_str(), zone.c_str()));
      if (!s.message_date_parser)
        return stream_error(error, "FFC00104", date_pattern_error(mp, zone));
    }

    const ffc_config::message_split_spec &split = sc.message_split_spec();
    if (split.has_single_line()) {
      s.split_kind = FFC_SPLIT_SINGLE_LINE;
    } else if (split.has_fixed_lines_count()) {
      s.split_kind = FFC_SPLIT_FIXED_LINES;
      s.split_count = split.fixed_lines_count().count();
    } else if (split.has_multiline_pattern()) {
      const ffc_config::multiline_pattern &mp = split.multiline_pattern();
      s.split_kind = FFC_SPLIT_PATTERN;
      s.split_pattern = mp.str();
      s.pattern_type = mp.type() == ffc_config::regex ? FFC_PATTERN_REGEX : FFC_PATTERN_STR;
      // Every match mode other than ends and contains, including unknown values, becomes
      // FFC_MATCH_BEGINS.
      switch (mp.match_mode()) {
        case ffc_config::ends: s.match_mode = FFC_MATCH_ENDS; break;
        case ffc_config::contains: s.match_mode = FFC_MATCH_CONTAINS; break;
        default: s.match_mode = FFC_MATCH_BEGINS; break;
      }
    } else {
      // A split spec with none of its three variants set fails the stream.
      return stream_error(error, "FFC00105", "Unknown message split spec value");
    }
  }
  return true;
}

bool ffc_process_configs(const ffc_config::source_config_list &list,
                         std::vector<ffc_config_error> *errors) {
  errors->clear();
  // The old table is dropped before validation, so after any outcome only sources from this list
  // remain.
  release_sources(&g_sources);
  for (const ffc_config::source_config &sc : list.elem()) {
    const std::string &id = sc.source_id();
    auto [it, inserted] = g_sources.try_emplace(id);
    // reject() is not used here because it would erase the earlier source that holds this id.
    if (!inserted) {
      // The first source with this id stays; this one is refused.
      log_config_error("FFC00102", "Same source UUID already used");
      errors->push_back({id, "Same source UUID already used"});
      continue;
    }
    source_entry &src = it->second;
    // An absent host_ip leaves the host empty, which makes this a local source.
    src.host = sc.has_host_ip() ? sc.host_ip() : std::string();
    if (sc.has_source_credentials()) {
      src.user_name = sc.source_credentials().username();
      src.password = sc.source_credentials().password();
      if (src.user_name.size() > FFC_MAX_TEXT || src.password.size() > FFC_MAX_TEXT) {
        reject(errors, id, "FFC00111", "Entered credentials are too long.");
        continue;
      }
    }
    if (src.host.size() > FFC_MAX_TEXT) {
      reject(errors, id, "FFC00112", "The host name is too long.");
      continue;
    }
    const ffc_config::ffc_source_config &fc = sc.ffc_config();
    const std::string share = fc.has_share_name() ? fc.share_name() : std::string();
    src.directory = ffc_build_directory_path(src.host, share, fc.directory_path());
    src.skip_historical = sc.skip_historical();
    // A rebuilt source starts with no logon token.
    src.token = nullptr;
    if (src.directory.size() > FFC_MAX_TEXT) {
      reject(errors, id, "FFC00110",
             "Invalid share name, host or directory path, may be these are too long.");
      continue;
    }
    std::string stream_text;
    // Streams are filled straight into the source. On failure the whole source, with any streams
    // it already holds, is removed by reject.
    if (!process_streams(fc, &stream_text, &src.streams, sc)) {
      reject(errors, id, "FFC00106", stream_text);
      continue;
    }
  }
  // Even when this returns false, the accepted sources stay active in the table.
  return errors->empty();
}
