#include "steps/download.h"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>

#include "steps/arrange.h"
#include "steps/console.h"
#include "steps/extract.h"
#include "steps/files.h"
#include "steps/settings.h"
#include "steps/trust.h"

namespace {

constexpr long HTTP_OK = 200;
constexpr long MAX_REDIRECTS = 10;
constexpr long STALL_BYTES_PER_SECOND = 1;  // below this for the stall timeout: the transfer is dead
constexpr const char* ALLOWED_PROTOCOLS = "https";
constexpr uintptr_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;  // x86-64
// Packages smaller than this are extracted on one thread. A second thread costs about 0.17 MB of
// its own (its archive, buffer and stack), which from here on stays under 3% of the package; in
// the install benchmark it cut an 8 MB package's install from 0.117 s to 0.089 s.
constexpr size_t SECOND_THREAD_FROM_BYTES = 6 * 1024 * 1024;

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// What the write callback fills and, when it refuses the body, why.
struct Transfer {
  CURL* handle = nullptr;
  size_t max_body_bytes = 0;
  bool started = false;  // the final answer's first bytes have arrived
  bool keep = false;     // the final answer is a 200 whose body is the package
  std::string body;
  std::string refusal;
};

size_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  return pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size)
                                    : SIZE_MAX;
}

std::string too_large(curl_off_t bytes, size_t limit) {
  return "the package of " + std::to_string(bytes) + " bytes would not fit in memory (limit " +
         std::to_string(limit) + " bytes)";
}

// Asks for huge pages under the whole huge-page stretches of the body's reserved room. Filling
// fresh memory costs a page fault per page, and on virtual machines those faults are most of the
// time spent receiving the package; a huge page takes one fault where small pages take 512. Only
// advice: where the kernel declines it, nothing changes.
void advise_huge_pages(const std::string& body) {
  const auto start = reinterpret_cast<uintptr_t>(body.data());
  const uintptr_t first = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const uintptr_t end = (start + body.capacity()) & ~(HUGE_PAGE_BYTES - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// On the first bytes of the final answer: keeps only a package's body, refuses one announced
// larger than the limit, and reserves room for the announced size so that the body is held once,
// without regrowing.
bool prepare_body(Transfer& transfer) {
  transfer.started = true;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.keep = status == HTTP_OK;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced < 0 || !transfer.keep) return true;
  if (static_cast<unsigned long long>(announced) > transfer.max_body_bytes) {
    transfer.refusal = too_large(announced, transfer.max_body_bytes);
    return false;
  }
  try {
    transfer.body.reserve(static_cast<size_t>(announced));
  } catch (const std::exception&) {  // no room after all: refused, never thrown through libcurl
    transfer.refusal = too_large(announced, transfer.max_body_bytes);
    return false;
  }
  advise_huge_pages(transfer.body);
  return true;
}

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer.started && !prepare_body(transfer)) return CURL_WRITEFUNC_ERROR;
  if (!transfer.keep) return bytes;  // a refusal's body is not needed
  if (transfer.body.size() + bytes > transfer.max_body_bytes) {
    transfer.refusal = too_large(static_cast<curl_off_t>(transfer.body.size() + bytes),
                                 transfer.max_body_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    transfer.body.append(data, bytes);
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
    set(CURLOPT_CAINFO, ca_file.c_str());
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

std::string curl_failure(CURLcode code, const char* error_buffer, const Transfer& transfer) {
  if (!transfer.refusal.empty()) return transfer.refusal;
  return error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
}

// Writes the line that lists the package's members. The archive and the list are let go of before
// the extraction, which opens the package once for each of its threads.
StepOutcome<void> list_members(const std::string& package) {
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  auto names = member_names(archive->get());
  if (!names) return std::unexpected(names.error());
  write_line("Files in the zip: " + format_member_list(*names));
  return {};
}

// Unpacks the package into the installation folder, chosen and created only once the package has
// opened as an archive, so that a bad package leaves the disk untouched.
StepOutcome<std::string> unpack(const std::string& package, const std::string& name) {
  if (auto listed = list_members(package); !listed) return std::unexpected(listed.error());
  auto folder = expand_home(std::string(PATH_DESKTOP) + "/tavena-" + name);
  if (!folder) return folder;
  PATH_CURRENT = *folder;
  if (auto made = create_folders(PATH_CURRENT); !made) return std::unexpected(made.error());
  const size_t threads = package.size() >= SECOND_THREAD_FROM_BYTES ? EXTRACT_THREADS : 1;
  if (auto extracted = extract_members(package, PATH_CURRENT, threads); !extracted) {
    return std::unexpected(extracted.error());
  }
  return PATH_CURRENT;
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
  CurlHandle handle(curl_easy_init());
  if (!handle) return fail("can't download " + url + ": libcurl could not start a transfer");
  Transfer transfer;
  transfer.handle = handle.get();
  transfer.max_body_bytes = limits.max_body_bytes != 0 ? limits.max_body_bytes : physical_memory_bytes();
  char error_buffer[CURL_ERROR_SIZE] = "";

  CURLcode code = configure(handle.get(), url, ca_file, limits, transfer, error_buffer);
  if (code == CURLE_OK) code = curl_easy_perform(handle.get());
  if (code != CURLE_OK) {
    return fail("can't download " + url + ": " + curl_failure(code, error_buffer, transfer));
  }
  HttpAnswer answer;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.status == HTTP_OK) answer.body = std::move(transfer.body);
  return answer;
}

StepOutcome<std::string> download_tavena_version(const std::string& name, const std::string& mode,
                                                 const std::string& system) {
  auto answer = fetch(package_address(URL_CURRENT, mode, system), CA_CURRENT, LIMITS_CURRENT);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != HTTP_OK) {
    const std::string status = std::to_string(answer->status);
    write_line("Failed to download the zip file. Status code: " + status);
    return fail(status);
  }
  auto folder = unpack(answer->body, name);
  answer->body = std::string();  // the package is done with: give its memory back before arranging
  if (!folder) return folder;
  if (auto arranged = move_bin_file(*folder, system); !arranged) {
    return std::unexpected(arranged.error());
  }
  write_line("Tavena " + PATH_CURRENT + " (" + name + ") downloaded successfully.");
  return *folder;
}
