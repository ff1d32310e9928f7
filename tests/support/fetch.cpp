/*
 * Runs one transfer on a fresh connection and folds it into a status and body; failures pass
 * through as errors, while a status other than 200 comes back as an answer with an empty body.
 */
#include "support/fetch.h"

#include "steps/net/transfer.h"

StepOutcome<HttpAnswer> fetch(const std::string& url, const std::string& roots,
                              const TransferLimits& limits) {
  auto connection = open_connection(url);
  if (!connection) return std::unexpected(connection.error());
  Transfer transfer;
  auto status = fetch_into(connection->get(), url, roots, limits, transfer);
  if (!status) return std::unexpected(status.error());
  HttpAnswer answer;
  answer.status = *status;
  if (answer.status == HTTP_OK) answer.body = transfer.body.joined();
  return answer;
}
