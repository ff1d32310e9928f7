#include "steps/net/transfer.h"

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

#include "steps/base/console.h"
#include "steps/net/ranges.h"
#include "steps/net/trust.h"

namespace {

constexpr long MAX_REDIRECTS = 10;
// Below this rate over the whole stall window the transfer is dead: no real package could arrive
// at it, and a server dripping bytes must not keep a run alive for ever.
constexpr long STALL_BYTES_PER_SECOND = 1024;
constexpr const char* ALLOWED_PROTOCOLS = "https";
constexpr const char* MEMINFO_PATH = "/proc/meminfo";
constexpr const char* MEMAVAILABLE_KEY = "MemAvailable:";
constexpr size_t MEMINFO_UNIT_BYTES = 1024;  // its figures are in kB
constexpr const char* WEAK_ETAG_PREFIX = "W/";

struct CurlListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListCleanup>;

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

// Refuses a body of `bytes`, more than the limit allows.
void refuse_too_large(Transfer& transfer, curl_off_t bytes) {
  transfer.written = fail("the " + transfer.fetched.name + " of " + std::to_string(bytes) +
                          " bytes would not fit in memory (limit " +
                          std::to_string(transfer.max_body_bytes) + " bytes)");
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
  // A length announced for a compressed body is not the length of the bytes held.
  if (!answer_header(handle, "Content-Encoding").empty()) package.total = -1;
  return package;
}

// Whether a 206 answer carries exactly the rest of the package held: "bytes <first>-<last>/<total>"
// from the bytes held to the end of the same total, as long as announced, and no other ETag.
bool continues_package(const Transfer& transfer) {
  const auto range = parse_content_range(answer_header(transfer.handle, "Content-Range"));
  if (!range) return false;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const std::string etag = answer_header(transfer.handle, "ETag");
  const PackageIdentity& package = *transfer.package;
  return range->first == transfer.body.size() && package.total >= 0 &&
         range->total == static_cast<uint64_t>(package.total) && range->last + 1 == range->total &&
         announced >= 0 && static_cast<uint64_t>(announced) == range->total - range->first &&
         (etag.empty() || etag == package.etag);
}

// A package answer that starts the package over: drops what is held, refuses a package announced
// larger than the limit, and reserves room for the announced size so that the body is held once,
// without regrowing. An answer to be cut is given room as it comes.
bool start_package(Transfer& transfer) {
  transfer.package = identify_package(transfer.handle);
  transfer.keep = true;
  const curl_off_t total = transfer.package->total;
  const bool announced =
      total >= 0 && static_cast<unsigned long long>(total) <= transfer.fetched.most_kept;
  const std::optional<size_t> reserved =
      announced ? std::optional(static_cast<size_t>(total)) : std::nullopt;
  if (transfer.sink != nullptr) {
    transfer.sink->restart(reserved, std::min(transfer.max_body_bytes, physical_memory_bytes()));
  }
  transfer.body.release();
  if (total >= 0 && static_cast<unsigned long long>(total) > transfer.max_body_bytes) {
    refuse_too_large(transfer, total);
    return false;
  }
  try {
    transfer.body.start(reserved);
  } catch (const std::exception&) {  // no room after all: refused, never thrown through libcurl
    refuse_too_large(transfer, total);
    return false;
  }
  return true;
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
  size_t bytes = size * count;
  if (!transfer.started && !judge_answer(transfer)) return CURL_WRITEFUNC_ERROR;
  if (!transfer.keep) return bytes;  // a refusal's body is not needed
  if (transfer.body.size() + bytes > transfer.max_body_bytes) {
    refuse_too_large(transfer, static_cast<curl_off_t>(transfer.body.size() + bytes));
    return CURL_WRITEFUNC_ERROR;
  }
  const size_t room = transfer.fetched.most_kept - transfer.body.size();
  transfer.cut = bytes > room;
  const std::span<const char> kept(data, std::min(bytes, room));
  try {
    if (!transfer.body.append(kept)) {
      transfer.written = fail("the server sent more than the " +
                              std::to_string(transfer.package->total) + " bytes it announced");
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.sink != nullptr) transfer.sink->arrived(transfer.body, kept);
  } catch (const std::exception&) {  // as above: an exception must not unwind through libcurl
    refuse_too_large(transfer, static_cast<curl_off_t>(transfer.body.size() + bytes));
    return CURL_WRITEFUNC_ERROR;
  }
  return transfer.cut ? CURL_WRITEFUNC_ERROR : bytes;
}

// Sets every option of the package request; the first option libcurl refuses is reported.
CURLcode configure(CURL* handle, const std::string& url, const std::string& roots,
                   const TransferLimits& limits, Transfer& transfer, char* error_buffer) {
  return configure_request(handle, url, roots, limits, &receive, &transfer, error_buffer);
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
  if (!transfer.written) return transfer.written.error().error;
  return error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
}

// How one request ended: with an answer (its status), or with libcurl's or our words.
struct AttemptEnd {
  bool answered = false;
  long status = 0;
  std::string failure;
};

// Sends one request for the package on the transfer's handle, set afresh but for the connections
// it keeps, and takes what it brings into `transfer`.
AttemptEnd attempt(Transfer& transfer, const std::string& roots, const TransferLimits& limits) {
  CURL* handle = transfer.handle;
  curl_easy_reset(handle);
  transfer.started = transfer.keep = transfer.foreign = transfer.cut = false;
  transfer.written = {};
  char error_buffer[CURL_ERROR_SIZE] = "";
  CurlList headers;
  CURLcode code = configure(handle, transfer.request.url, roots, limits, transfer, error_buffer);
  if (code == CURLE_OK && transfer.request.rest) code = ask_for_rest(handle, transfer, headers);
  if (code == CURLE_OK && transfer.compressed) {
    code = curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");  // what libcurl can decode
  }
  if (code == CURLE_OK) code = curl_easy_perform(handle);
  // An answer without a body (a 416, an empty package) is judged once it is over.
  if (code == CURLE_OK && !transfer.started) judge_answer(transfer);
  AttemptEnd end;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &end.status);
  // The handle keeps pointing at this attempt's buffer and headers: nothing may use them later.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  // An answer cut where its reader stops reading has ended, for the transfer, where it was cut.
  end.answered = (code == CURLE_OK || transfer.cut) && !transfer.foreign;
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

// Says on standard error that what is fetched is asked for again, and from where.
void announce_retry(const Transfer& transfer, size_t attempt_number) {
  const size_t from = transfer.request.rest ? transfer.body.size() : 0;
  const curl_off_t total = transfer.package->total;
  write_error_line(
      "resuming the " + transfer.fetched.name + " download at " + std::to_string(from) + " of " +
      (total >= 0 ? std::to_string(total) : "an unknown number of") + " bytes (attempt " +
      std::to_string(attempt_number) + " of " + std::to_string(PACKAGE_ATTEMPTS) + ")");
}

// Sends the request, and again after an early end as the retry rules say, into `transfer`;
// yields the final answer's status.
StepOutcome<long> fetch_attempts(const std::string& url, const std::string& roots,
                                 const TransferLimits& limits, Transfer& transfer) {
  transfer.max_body_bytes =
      limits.max_body_bytes != 0 ? limits.max_body_bytes : available_memory_bytes();
  transfer.request = Request{url};
  size_t most_held = 0;
  bool started_over = false;
  for (size_t attempt_number = 1;; ++attempt_number) {
    const AttemptEnd end = attempt(transfer, roots, limits);
    if (end.answered) {
      return transfer.keep ? HTTP_OK : end.status;
    }
    const std::string failure = transfer.foreign ? not_the_package(end) : end.failure;
    // Retried are only the early ends of a package's transfer that took it further than before,
    // and an answer to a resumed request that is no package, by starting over once.
    const bool retried =
        transfer.foreign ? !started_over
                         : transfer.written && transfer.package && transfer.body.size() > most_held;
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

}  // namespace

CURLcode configure_request(CURL* handle, const std::string& url, const std::string& roots,
                           const TransferLimits& limits, curl_write_callback write, void* user,
                           char* error_buffer) {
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
  if (!roots.empty()) {
    // These roots are the only trust: not also the file or folder libcurl was built to look in.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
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
  set(CURLOPT_WRITEFUNCTION, write);
  set(CURLOPT_WRITEDATA, user);
  return code;
}

std::string answer_header(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value;
}

StepOutcome<CurlHandle> open_connection(const std::string& url) {
  CurlHandle handle(curl_easy_init());
  if (!handle) return fail("can't download " + url + ": libcurl could not start a transfer");
  return handle;
}

StepOutcome<long> fetch_into(CURL* connection, const std::string& url, const std::string& roots,
                             const TransferLimits& limits, Transfer& transfer) {
  transfer.handle = connection;
  const StepOutcome<long> status = fetch_attempts(url, roots, limits, transfer);
  transfer.handle = nullptr;
  if (transfer.sink != nullptr) transfer.sink->finished();
  return status;
}
