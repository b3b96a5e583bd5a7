#pragma once
// Front-end commands of live orders: `fetch_orders`, `send_open_order`, `send_close_order` and
// `close_all_orders`. They fail with a plain text, which rejects the call as a JSON string.

#include "services/orders/order_service.hpp"

namespace corvane {

class CommandTable;

// `timeouts` bound each request; tests pass short ones.
void register_trade_commands(CommandTable& t, const OrderTimeouts& timeouts = {});

}  // namespace corvane
