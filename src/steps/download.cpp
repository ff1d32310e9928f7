#include "steps/download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "steps/arrange.h"
#include "steps/console.h"
#include "steps/extract.h"
#include "steps/files.h"
#include "steps/layout.h"
#include "steps/package_body.h"
#include "steps/settings.h"
#include "steps/stream_unpack.h"
#include "steps/trust.h"

namespace {

constexpr long HTTP_OK = 200;
constexpr long HTTP_PARTIAL_CONTENT = 206;
constexpr long MAX_REDIRECTS = 10;
// Below this rate over the whole stall window the transfer is dead: no real package could arrive
// at it, and a server dripping bytes must not keep a run alive for ever.
constexpr long STALL_BYTES_PER_SECOND = 1024;
constexpr const char* ALLOWED_PROTOCOLS = "https";
constexpr const char* MEMINFO_PATH = "/proc/meminfo";
constexpr const char* MEMAVAILABLE_KEY = "MemAvailable:";
constexpr size_t MEMINFO_UNIT_BYTES = 1024;  // its figures are in kB
constexpr const char* WEAK_ETAG_PREFIX = "W/";
// Packages smaller than this are extracted on one thread. A second thread costs about 0.17 MB of
// its own (its archive, buffer and stack), which from here on stays under 3% of the package; in
// the install benchmark it cut an 8 MB package's install from 0.117 s to 0.089 s.
constexpr size_t SECOND_THREAD_FROM_BYTES = 6 * 1024 * 1024;
constexpr unsigned char FIRST_PRINTABLE = 0x20;  // the bytes below it, and DELETE, are controls
constexpr unsigned char DELETE = 0x7f;
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct CurlListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListCleanup>;

// What the package's answer said about it, to check a later partial answer against.
struct PackageIdentity {
  std::string address;    // where its bytes came from, after the redirects
  std::string etag;       // its ETag as given, weak or strong; empty: none
  std::string validator;  // its strong ETag, else its Last-Modified; empty: nothing to check
  curl_off_t total = -1;  // its announced length; -1: not announced
};

// One request for the package: the whole of it, or the rest after the bytes held.
struct Request {
  std::string url;
  bool rest = false;     // asks for the bytes after those held, if the package is unchanged
  bool resumed = false;  // continues a package answer: an answer that is neither it nor its rest
                         // is no package
};

// The package as held across attempts, and what the write callback makes of the current answer.
// With a folder to unpack into, the package is unpacked speculatively as it arrives: the reader
// works on the body's blocks, which never move while it reads.
struct Transfer {
  CURL* handle = nullptr;
  size_t max_body_bytes = 0;
  PackageBody body;                        // the package's bytes so far, held once
  std::optional<PackageIdentity> package;  // set once a package answer has started
  Request request;
  bool started = false;  // the current answer has been judged
  bool keep = false;     // the current answer's body is (the rest of) the package
  bool foreign = false;  // the current answer to a resumed request is no part of the package
  std::string refusal;
  std::string speculation_folder;  // an existing folder for nameless files; empty: none
  size_t blocks_published = 0;     // the body's blocks that the reader has been handed
  // Declared after the body, so that they go before it.
  std::unique_ptr<ArrivingBytes> arriving;
  std::unique_ptr<Speculation> speculation;
};

size_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  return pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size)
                                    : SIZE_MAX;
}

// The memory the kernel says can be had without swapping, which is what a package held in memory
// may take; all of the physical memory where the kernel does not say.
size_t available_memory_bytes() {
  std::ifstream meminfo(MEMINFO_PATH);
  std::string key;
  unsigned long long kilobytes = 0;
  while (meminfo >> key >> kilobytes) {
    if (key == MEMAVAILABLE_KEY) return static_cast<size_t>(kilobytes) * MEMINFO_UNIT_BYTES;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return physical_memory_bytes();
}

std::string too_large(curl_off_t bytes, size_t limit) {
  return "the package of " + std::to_string(bytes) + " bytes would not fit in memory (limit " +
         std::to_string(limit) + " bytes)";
}

// The value of the final answer's header `name`, or empty.
std::string answer_header(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value;
}

// What the current answer says about the package it carries. Only a strong ETag may stand in
// If-Range; a weak one leaves Last-Modified to check the rest against.
PackageIdentity identify_package(CURL* handle) {
  PackageIdentity package;
  char* address = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &address);
  if (address != nullptr) package.address = address;
  package.etag = answer_header(handle, "ETag");
  const bool strong = !package.etag.empty() && !package.etag.starts_with(WEAK_ETAG_PREFIX);
  package.validator = strong ? package.etag : answer_header(handle, "Last-Modified");
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &package.total);
  return package;
}

// Whether a 206 answer carries exactly the rest of the package held: "bytes <first>-<last>/<total>"
// from the bytes held to the end of the same total, as long as announced, and no other ETag.
bool continues_package(const Transfer& transfer) {
  const std::string range = answer_header(transfer.handle, "Content-Range");
  unsigned long long first = 0;
  unsigned long long last = 0;
  unsigned long long total = 0;
  if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3) return false;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const std::string etag = answer_header(transfer.handle, "ETag");
  const PackageIdentity& package = *transfer.package;
  return first == transfer.body.size() && package.total >= 0 &&
         total == static_cast<unsigned long long>(package.total) && last + 1 == total &&
         announced >= 0 && static_cast<unsigned long long>(announced) == total - first &&
         (etag.empty() || etag == package.etag);
}

// Starts unpacking the body's bytes as they arrive, where a folder is given: in its one reserved
// block, or in blocks as they are added, as many as the limit allows. Without a thread to be had,
// the package is unpacked after its last byte as before.
void start_speculation(Transfer& transfer, bool announced) {
  if (transfer.speculation_folder.empty()) return;
  try {
    transfer.blocks_published = 0;
    if (!announced) {
      const size_t most = std::min(transfer.max_body_bytes, physical_memory_bytes());
      transfer.arriving =
          std::make_unique<ArrivingBytes>(BODY_BLOCK_BYTES, most / BODY_BLOCK_BYTES + 1);
    } else if (transfer.body.blocks() > 0) {
      transfer.arriving = std::make_unique<ArrivingBytes>(transfer.body.block(0));
      transfer.blocks_published = 1;
    } else {
      return;  // an empty package: nothing to unpack as it comes
    }
    transfer.speculation =
        std::make_unique<Speculation>(*transfer.arriving, transfer.speculation_folder);
  } catch (const std::exception&) {
    transfer.arriving.reset();
  }
}

// A package answer that starts the package over: drops what is held, refuses a package announced
// larger than the limit, and reserves room for the announced size so that the body is held once,
// without regrowing.
bool start_package(Transfer& transfer) {
  transfer.package = identify_package(transfer.handle);
  transfer.keep = true;
  // Speculative work on bytes held before stands on a package that starts over: it goes first,
  // before its reader could see the room change under it.
  transfer.speculation.reset();
  transfer.arriving.reset();
  transfer.body.release();
  const curl_off_t announced = transfer.package->total;
  if (announced >= 0 && static_cast<unsigned long long>(announced) > transfer.max_body_bytes) {
    transfer.refusal = too_large(announced, transfer.max_body_bytes);
    return false;
  }
  try {
    transfer.body.start(announced >= 0 ? std::optional(static_cast<size_t>(announced))
                                       : std::nullopt);
  } catch (const std::exception&) {  // no room after all: refused, never thrown through libcurl
    transfer.refusal = too_large(announced, transfer.max_body_bytes);
    return false;
  }
  start_speculation(transfer, announced >= 0);
  return true;
}

// Hands the reader each block added to the body since it last looked, then the bytes now held.
// Past the blocks it can track, it is stopped, and the package is unpacked after its last byte.
void publish_arrived(Transfer& transfer) {
  ArrivingBytes& arriving = *transfer.arriving;
  while (transfer.blocks_published < transfer.body.blocks()) {
    if (!arriving.add_fragment(transfer.body.block(transfer.blocks_published))) {
      arriving.stop();
      return;
    }
    ++transfer.blocks_published;
  }
  arriving.publish(transfer.body.size());
}

// On the first bytes of the final answer, or at its end when it had none: a 200 starts the
// package (over), a 206 with the rest goes on after the bytes held. Any other answer to the
// package request is a refusal whose body is not needed; to a resumed request it is no package,
// and its transfer stops.
bool judge_answer(Transfer& transfer) {
  transfer.started = true;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == HTTP_OK) return start_package(transfer);
  if (status == HTTP_PARTIAL_CONTENT && transfer.request.rest && continues_package(transfer)) {
    transfer.keep = true;
    return true;
  }
  transfer.foreign = transfer.request.resumed;
  return !transfer.foreign;
}

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer.started && !judge_answer(transfer)) return CURL_WRITEFUNC_ERROR;
  if (!transfer.keep) return bytes;  // a refusal's body is not needed
  if (transfer.body.size() + bytes > transfer.max_body_bytes) {
    transfer.refusal =
        too_large(static_cast<curl_off_t>(transfer.body.size() + bytes), transfer.max_body_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    if (!transfer.body.append({data, bytes})) {
      transfer.refusal = "the server sent more than the " +
                         std::to_string(transfer.package->total) + " bytes it announced";
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.arriving) publish_arrived(transfer);
  } catch (const std::exception&) {  // as above: an exception must not unwind through libcurl
    const auto wanted = static_cast<curl_off_t>(transfer.body.size() + bytes);
    transfer.refusal = too_large(wanted, transfer.max_body_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Sets every option of the package request; the first option libcurl refuses is reported.
CURLcode configure(CURL* handle, const std::string& url, const std::string& ca_file,
                   const TransferLimits& limits, Transfer& transfer, char* error_buffer) {
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  set(CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    // The file is the only trust: not also the directory libcurl was built to look in.
    set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (auto store = system_trust_store(); !store) {  // never a transfer without roots
    std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", store.error().error.c_str());
    return CURLE_SSL_CACERT_BADFILE;
  } else {
    set(CURLOPT_CAINFO, store->file.empty() ? nullptr : store->file.c_str());
    if (!store->folder.empty()) set(CURLOPT_CAPATH, store->folder.c_str());
  }
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, STALL_BYTES_PER_SECOND);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  set(CURLOPT_WRITEFUNCTION, &receive);
  set(CURLOPT_WRITEDATA, &transfer);
  return code;
}

// Makes the request ask only for the bytes after those held, and only if the package is still
// the one they came from: otherwise the server answers with the whole of the package it has now.
CURLcode ask_for_rest(CURL* handle, const Transfer& transfer, CurlList& headers) {
  const std::string from = std::to_string(transfer.body.size()) + "-";
  headers.reset(curl_slist_append(nullptr, ("If-Range: " + transfer.package->validator).c_str()));
  if (!headers) return CURLE_OUT_OF_MEMORY;
  CURLcode code = curl_easy_setopt(handle, CURLOPT_RANGE, from.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  return code;
}

std::string curl_failure(CURLcode code, const char* error_buffer, const Transfer& transfer) {
  if (!transfer.refusal.empty()) return transfer.refusal;
  return error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
}

// How one request ended: with an answer (its status), or with libcurl's or our words.
struct AttemptEnd {
  bool answered = false;
  long status = 0;
  std::string failure;
};

// Sends one request for the package and takes what it brings into `transfer`.
AttemptEnd attempt(Transfer& transfer, const std::string& ca_file, const TransferLimits& limits) {
  CurlHandle handle(curl_easy_init());
  if (!handle) return {false, 0, "libcurl could not start a transfer"};
  transfer.handle = handle.get();
  transfer.started = transfer.keep = transfer.foreign = false;
  char error_buffer[CURL_ERROR_SIZE] = "";
  CurlList headers;
  CURLcode code =
      configure(handle.get(), transfer.request.url, ca_file, limits, transfer, error_buffer);
  if (code == CURLE_OK && transfer.request.rest)
    code = ask_for_rest(handle.get(), transfer, headers);
  if (code == CURLE_OK) code = curl_easy_perform(handle.get());
  // An answer without a body (a 416, an empty package) is judged once it is over.
  if (code == CURLE_OK && !transfer.started) judge_answer(transfer);
  AttemptEnd end;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &end.status);
  transfer.handle = nullptr;
  end.answered = code == CURLE_OK && !transfer.foreign;
  if (!end.answered) end.failure = curl_failure(code, error_buffer, transfer);
  return end;
}

// The failure of a resumed request whose answer was neither the package nor its rest.
std::string not_the_package(const AttemptEnd& end) {
  return "the server answered the resumed request with status " + std::to_string(end.status) +
         ", not the rest of the package";
}

// The request after an attempt that ended early: the rest from where the bytes came (the whole,
// where nothing tells whether the package there is still the same); after an answer to it that
// was no package, the whole from `url`, through the redirects again.
Request next_request(const Transfer& transfer, const std::string& url) {
  if (transfer.foreign) return Request{url};
  const PackageIdentity& package = *transfer.package;
  return Request{package.address, !package.validator.empty() && package.total >= 0, true};
}

// Says on standard error that the package is asked for again, and from where.
void announce_retry(const Transfer& transfer, size_t attempt_number) {
  const size_t from = transfer.request.rest ? transfer.body.size() : 0;
  const curl_off_t total = transfer.package->total;
  write_error_line("resuming the package download at " + std::to_string(from) + " of " +
                   (total >= 0 ? std::to_string(total) : "an unknown number of") +
                   " bytes (attempt " + std::to_string(attempt_number) + " of " +
                   std::to_string(PACKAGE_ATTEMPTS) + ")");
}

// The central directory's entries, each checked against libzip's reading; all empty without a
// speculation to match them with.
using Entries = std::vector<std::optional<CentralEntry>>;

// Writes the line that lists the package's members; yields their names.
StepOutcome<std::vector<std::string>> list_members(zip_t* archive) {
  auto names = member_names(archive);
  if (!names) return names;
  write_line("Files in the zip: " + format_member_list(*names));
  return names;
}

// The path with each control character written as "\x" and two hex digits, for a one-line record.
std::string printable(const std::string& path) {
  std::string shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= FIRST_PRINTABLE && byte != DELETE) {
      shown += c;
      continue;
    }
    shown += "\\x";
    shown += HEX_DIGITS[byte >> 4];
    shown += HEX_DIGITS[byte & 0xf];
  }
  return shown;
}

// The installation folder for `name`, ~/Marlun/tavena-<name> with the home folder put in.
StepOutcome<std::string> installation_folder(const std::string& name) {
  return expand_home(std::string(PATH_DESKTOP) + "/" + installation_folder_name(name));
}

// Unpacks the package into the installation folder, chosen and created only once the package has
// opened as an archive and fits the free space, so that a bad package leaves the disk untouched.
// Yields a handle on the folder: resolved once here, it is the folder the arrangement works in,
// whatever links on the way to it change meanwhile.
StepOutcome<UniqueFd> unpack(Transfer& transfer, const std::string& name) {
  const std::vector<std::span<const char>> package = transfer.body.pieces();
  // Opened and checked once, for the list, the room check and the extraction's first thread.
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  auto names = list_members(archive->get());
  if (!names) return std::unexpected(names.error());
  const Entries entries = transfer.speculation ? central_entries(*transfer.arriving, archive->get())
                                               : Entries(names->size());
  auto folder = installation_folder(name);
  if (!folder) return std::unexpected(folder.error());
  // A line break in the path would break the console lines and the menu entry that name it.
  if (printable(*folder) != *folder) {
    return fail("can't install into " + printable(*folder) + ": its path holds control characters");
  }
  PATH_CURRENT = *folder;
  // Files unpacked already as the package arrived take their room before it is checked; those
  // that no member will use are let go of first.
  const auto check = [&](uint64_t unpacked) {
    return check_room(archive->get(), *names, PATH_CURRENT, unpacked);
  };
  if (auto room = transfer.speculation ? transfer.speculation->settle(entries, check) : check(0);
      !room) {
    return std::unexpected(room.error());
  }
  // The extraction reads the names through its archives: this copy goes before their memory comes.
  names->clear();
  names->shrink_to_fit();
  if (auto made = create_folders(PATH_CURRENT); !made) return std::unexpected(made.error());
  auto handle = open_folder(PATH_CURRENT);
  if (!handle) return handle;
  const size_t threads = transfer.body.size() >= SECOND_THREAD_FROM_BYTES ? EXTRACT_THREADS : 1;
  const PreparedFile prepared =
      transfer.speculation ? speculated_files(*transfer.speculation, entries) : PreparedFile();
  if (auto extracted =
          extract_members(archive->get(), package, handle->get(), PATH_CURRENT, threads, prepared);
      !extracted) {
    return std::unexpected(extracted.error());
  }
  return handle;
}

// Sends the package request, and again after an early end as the retry rules say, into
// `transfer`; yields the final answer's status.
StepOutcome<long> fetch_attempts(const std::string& url, const std::string& ca_file,
                                 const TransferLimits& limits, Transfer& transfer) {
  transfer.max_body_bytes =
      limits.max_body_bytes != 0 ? limits.max_body_bytes : available_memory_bytes();
  transfer.request = Request{url};
  size_t most_held = 0;
  bool started_over = false;
  for (size_t attempt_number = 1;; ++attempt_number) {
    const AttemptEnd end = attempt(transfer, ca_file, limits);
    if (end.answered) {
      return transfer.keep ? HTTP_OK : end.status;
    }
    const std::string failure = transfer.foreign ? not_the_package(end) : end.failure;
    // Retried are only the early ends of a package's transfer that took it further than before,
    // and an answer to a resumed request that is no package, by starting over once.
    const bool retried = transfer.foreign ? !started_over
                                          : transfer.refusal.empty() && transfer.package &&
                                                transfer.body.size() > most_held;
    if (!retried || attempt_number == PACKAGE_ATTEMPTS) {
      return fail("can't download " + url + ": " + failure);
    }
    if (transfer.foreign) {
      started_over = true;
    } else {
      most_held = transfer.body.size();
    }
    transfer.request = next_request(transfer, url);
    announce_retry(transfer, attempt_number + 1);
    std::this_thread::sleep_for(limits.retry_waits[attempt_number - 1]);
  }
}

// GETs `url` as fetch does, resuming as it does, into `transfer`; yields the final answer's
// status. No more bytes arrive for a speculative reader afterwards, however it ends.
StepOutcome<long> fetch_into(const std::string& url, const std::string& ca_file,
                             const TransferLimits& limits, Transfer& transfer) {
  const StepOutcome<long> status = fetch_attempts(url, ca_file, limits, transfer);
  if (transfer.arriving) transfer.arriving->finish();
  return status;
}

// The nearest folder on the way to `path` that exists already: nameless files made there before
// the installation folder exists lie on the file system it will be made on, as long as nothing is
// mounted in between meanwhile (then publishing copies them). Empty when there is none.
std::string existing_ancestor(std::string path) {
  for (;;) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? path : std::string();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    path.resize(slash);
  }
}

}  // namespace

std::string package_address(std::string_view base, std::string_view mode, std::string_view system) {
  std::string address(base);
  address += "/installer?mode=";
  address += mode;
  address += "&op_system=";
  address += system;
  return address;
}

StepOutcome<HttpAnswer> fetch(const std::string& url, const std::string& ca_file,
                              const TransferLimits& limits) {
  Transfer transfer;
  auto status = fetch_into(url, ca_file, limits, transfer);
  if (!status) return std::unexpected(status.error());
  HttpAnswer answer;
  answer.status = *status;
  if (answer.status == HTTP_OK) answer.body = transfer.body.joined();
  return answer;
}

StepOutcome<std::string> download_tavena_version(const std::string& name, const std::string& mode,
                                                 const std::string& system) {
  Transfer transfer;
  // Where nameless files can wait for the installation folder; a home that cannot be found now
  // fails later, in its turn, as it always did.
  if (auto planned = installation_folder(name)) {
    transfer.speculation_folder = existing_ancestor(*planned);
  }
  auto status =
      fetch_into(package_address(URL_CURRENT, mode, system), CA_CURRENT, LIMITS_CURRENT, transfer);
  if (!status) return std::unexpected(status.error());
  if (*status != HTTP_OK) {
    const std::string code = std::to_string(*status);
    write_line("Failed to download the zip file. Status code: " + code);
    return fail(code);
  }
  auto folder = unpack(transfer, name);
  // The package is done with: give its memory and any files not taken back before arranging.
  transfer.speculation.reset();
  transfer.arriving.reset();
  transfer.body.release();
  if (!folder) return std::unexpected(folder.error());
  if (auto arranged = move_bin_file(folder->get(), PATH_CURRENT, system); !arranged) {
    return std::unexpected(arranged.error());
  }
  write_line("Tavena " + PATH_CURRENT + " (" + name + ") downloaded successfully.");
  return PATH_CURRENT;
}
