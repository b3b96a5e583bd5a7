import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mockBridge } from '../test/bridge';
import { orderEndpoint } from '../trade/OrdersPanel';
import { HOSTILE, renderApp } from './render';

const LIST = 'http://127.0.0.1:9000/orders';

const order = (id: number, more: Record<string, unknown> = {}) => ({
  id, exchange: 'okx', investment: '100', inst_id: 'BTC-USDT-SWAP', action: 1, direction_label: '做多',
  is_simulated_mode: 1, order_size: 2.0, lever: 5, win_rate: 0.6, open_price: 35000, current_price: 36000,
  pnl: 12.5, pnl_percent: 3.2, stop_percent: 2.0, time_type: '1h', start_time: '2026-12-01 08:00',
  stop_time: '', close_time: null, status: 1, status_label: '持仓中', user: 'alice',
  strategy_description: HOSTILE, created_at: '2026-12-01 08:00', ...more,
});

const list = {
  orders: [order(7), order(8, { close_time: '2026-12-02 09:00', status: 2, status_label: '已平仓', inst_id: 'ETH-USDT-SWAP' })],
  summary: { total_orders: 2, open_orders: 1, closed_orders: 1, total_pnl: 20.5, win_count: 1, loss_count: 0 },
  updated_at: '2026-12-17 11:00:00',
};

function bridgeWith(orderServerUrl: string, more: Record<string, unknown> = {}) {
  return mockBridge({
    get_settings: { auto_lock_minutes: 0, coin_settings: { order_server_url: orderServerUrl }, agu_settings: { order_server_url: '' } },
    get_pending_update: null,
    fetch_orders: list,
    ...more,
  });
}

async function openOrdersTab(path = '/trade/coin') {
  renderApp(path);
  fireEvent.click(await screen.findByRole('tab', { name: '实盘订单' }));
}

describe('live orders', () => {
  it('puts the action routes beside the list URL, keeping its query', () => {
    expect(orderEndpoint(LIST, 'open')).toBe('http://127.0.0.1:9000/orders/open');
    expect(orderEndpoint(`${LIST}/?k=1`, 'close_all')).toBe('http://127.0.0.1:9000/orders/close_all?k=1');
  });

  it('says so when the module has no order server, with a way to the settings', async () => {
    const b = bridgeWith(LIST);
    await openOrdersTab('/trade/agu');
    await waitFor(() => expect(document.querySelector('[data-ready="orders-agu"]')).not.toBeNull());
    const notice = screen.getByText(/尚未设置本市场的下单服务地址/);
    expect(within(notice).getByRole('link', { name: '设置' }).getAttribute('href')).toBe('/settings');
    expect(b.calls('fetch_orders')).toEqual([]);
  });

  it('lists the orders, closes one and opens one after checking the form and asking', async () => {
    const b = bridgeWith(LIST, {
      send_close_order: { success: true, id: 7 },
      send_open_order: { id: 9, success: true },
    });
    await openOrdersTab();
    await waitFor(() => expect(document.querySelector('[data-ready="orders-coin"]')).not.toBeNull());
    expect(b.calls('fetch_orders')).toEqual([{ url: LIST }]);
    expect(screen.getByText('持仓中')).toBeTruthy();
    expect(screen.getByText('1 / 1')).toBeTruthy();
    expect(screen.getAllByText(HOSTILE)).toHaveLength(2);
    expect(document.querySelector('img[src=x]')).toBeNull();

    // Only the open order can be closed; it asks first and sends the server's own record back.
    fireEvent.click(screen.getByText('平仓'));
    expect(b.calls('send_close_order')).toEqual([]);
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('已平仓 #7 BTC-USDT-SWAP')).toBeTruthy();
    expect(screen.getByText('{"success":true,"id":7}')).toBeTruthy();
    expect(b.calls('send_close_order')).toEqual([
      {
        url: `${LIST}/close`,
        request: { exchange: 'okx', id: 7, user: 'alice', is_simulated_mode: 1, inst_id: 'BTC-USDT-SWAP', action: 1, order_size: 2 },
      },
    ]);
    await waitFor(() => expect(b.calls('fetch_orders')).toHaveLength(2));

    // The form refuses bad fields without asking or sending.
    fireEvent.change(screen.getByLabelText('杠杆'), { target: { value: '0' } });
    fireEvent.change(screen.getByLabelText('止损百分比'), { target: { value: '-1' } });
    fireEvent.change(screen.getByLabelText('订单内容'), { target: { value: '{bad' } });
    fireEvent.click(screen.getByText('开仓', { selector: 'button' }));
    expect(screen.getByText('杠杆须为大于 0 的整数')).toBeTruthy();
    expect(screen.getByText('止损百分比须为大于 0 的数')).toBeTruthy();
    expect(screen.getByText('请填写时间类型')).toBeTruthy();
    expect(screen.getByText('订单内容须为有效的 JSON')).toBeTruthy();
    expect(screen.queryByText('确认')).toBeNull();

    fireEvent.change(screen.getByLabelText('杠杆'), { target: { value: '3' } });
    fireEvent.change(screen.getByLabelText('止损百分比'), { target: { value: '2' } });
    fireEvent.change(screen.getByLabelText('时间类型'), { target: { value: '1h' } });
    fireEvent.change(screen.getByLabelText('订单内容'), { target: { value: '{"inst_id":"BTC-USDT-SWAP"}' } });
    // The corrected form no longer shows the problems of the last attempt beside its question.
    expect(screen.queryByText('订单内容须为有效的 JSON')).toBeNull();
    fireEvent.click(await screen.findByText('开仓', { selector: 'button' }));
    expect(screen.getByText('确认向下单服务提交模拟开仓？')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('已开仓 #9')).toBeTruthy();
    expect(b.calls('send_open_order')).toEqual([
      {
        url: `${LIST}/open`,
        request: {
          exchange: 'okx', is_simulated_mode: 1, win_percent: null, stop_percent: 2, lever: 3, time_type: '1h',
          json_content: '{"inst_id":"BTC-USDT-SWAP"}',
        },
      },
    ]);
  });

  it('closes all after asking, sends only user and direction, and says a failure leaves the outcome open', async () => {
    const b = bridgeWith(LIST, {
      close_all_orders: () => {
        throw `error sending request for url (${LIST}/close_all?user=&direction=)`;
      },
    });
    await openOrdersTab();
    await screen.findByText('持仓中');
    fireEvent.change(screen.getByLabelText('方向'), { target: { value: 'long' } });
    fireEvent.click(screen.getByText('全部平仓', { selector: 'button' }));
    // The form asks for nothing the request does not carry: the one exchange field is the open form's.
    expect(screen.getAllByLabelText('交易所')).toHaveLength(1);
    expect(screen.getByText('确认平掉所有用户在所有交易所的方向为“long”的订单？')).toBeTruthy();
    expect(b.calls('close_all_orders')).toEqual([]);
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('无法连接下单服务')).toBeTruthy();
    expect(screen.getByText(`error sending request for url (${LIST}/close_all?user=&direction=)`)).toBeTruthy();
    expect(b.calls('close_all_orders')).toEqual([
      { url: `${LIST}/close_all`, request: { exchange: '', user: null, direction: 'long' } },
    ]);
    // The orders may have been closed all the same: the page says so and reads the list again on asking.
    const unknown = screen.getByTestId('close-all-unknown');
    expect(unknown.textContent).toContain('结果未知');
    const reads = b.calls('fetch_orders').length;
    fireEvent.click(within(unknown).getByText('刷新订单列表'));
    await waitFor(() => expect(b.calls('fetch_orders')).toHaveLength(reads + 1));
  });

  it('shows a failed list read and still marks the tab ready', async () => {
    mockBridge({
      get_settings: { coin_settings: { order_server_url: LIST } },
      get_pending_update: null,
      fetch_orders: () => {
        throw 'HTTP error: 404 Not Found';
      },
    });
    await openOrdersTab();
    expect(await screen.findByText('下单服务返回错误（HTTP 404）')).toBeTruthy();
    expect(screen.getByText('HTTP error: 404 Not Found')).toBeTruthy();
    await waitFor(() => expect(document.querySelector('[data-ready="orders-coin"]')).not.toBeNull());
  });
});
