/*
 * Passes live order requests from the front end to the order service, asynchronously, with the URL
 * chosen by the caller and the same timeouts for each command.
 */
#include "commands/trade_commands.hpp"

#include "lib/dispatcher.hpp"

namespace corvane {

// Each handler captures its own copy of the timeouts, because the default argument is a temporary
// that is gone before any command runs.
void register_trade_commands(CommandTable& t, const OrderTimeouts& timeouts) {
  // The order list in its text form: members in declared order, every member present.
  t.async("fetch_orders", {"url"},
          [timeouts](CommandContext&, std::string url) { return fetch_orders(url, timeouts); });
  t.async("send_open_order", {"url", "request"},
          [timeouts](CommandContext&, std::string url, OpenOrderRequest request) {
            return send_open_order(url, request, timeouts);
          });
  t.async("send_close_order", {"url", "request"},
          [timeouts](CommandContext&, std::string url, CloseOrderRequest request) {
            return send_close_order(url, request, timeouts);
          });
  t.async("close_all_orders", {"url", "request"},
          [timeouts](CommandContext&, std::string url, CloseAllRequest request) {
            return close_all_orders(url, request, timeouts);
          });
}

}  // namespace corvane
