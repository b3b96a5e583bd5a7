import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mockBridge } from '../test/bridge';
import { daysLeft } from '../pages/RecyclePage';
import { parseDateTimeText } from '../format';
import { HOSTILE, renderApp } from './render';

const item = (id: string, more: Record<string, string> = {}) => ({
  id, item_type: 'note', original_id: `o-${id}`, title: `标题 ${id}`, content: '', file_path: '', metadata: '',
  deleted_at: new Date(Date.now() - 3 * 86_400_000 - 60_000).toISOString(), ...more,
});

describe('recycle bin', () => {
  it.each([
    ['2026-12-01T00:00:00Z', Date.UTC(2026, 11, 1)],
    ['2026-12-01t08:00:00.5+08:00', Date.UTC(2026, 11, 1, 0, 0, 0, 500)],
    ['2026-12-01 00:00:00z', Date.UTC(2026, 11, 1)],
    ['2026-12-01', null],
    ['yesterday', null],
  ])('reads the deletion time %s', (text, ms) => {
    expect(parseDateTimeText(text)).toBe(ms);
  });

  it('counts whole days of age against the retention', () => {
    const now = Date.UTC(2026, 11, 17, 12);
    expect(daysLeft('2026-12-14T12:00:01Z', 15, now)).toBe(13);
    expect(daysLeft('2026-12-14T12:00:00Z', 15, now)).toBe(12);
    expect(daysLeft('2026-11-01T00:00:00Z', 15, now)).toBeLessThanOrEqual(0);
    expect(daysLeft('not a time', 15, now)).toBeNull();
  });

  it('lists entries, restores and deletes for good only after asking, and cleans up', async () => {
    let items = [item('a', { title: HOSTILE }), item('b', { item_type: 'article', deleted_at: 'bad' })];
    const b = mockBridge({
      get_settings: { recycle_days: 15 },
      get_pending_update: null,
      list_recycle_items: () => items,
      restore_item: ({ id }: Record<string, unknown>) => {
        throw { code: 'UNSUPPORTED', message: `Cannot restore '${items.find((i) => i.id === id)!.item_type}' items: module removed` };
      },
      permanent_delete: ({ id }: Record<string, unknown>) => {
        items = items.filter((i) => i.id !== id);
      },
      cleanup_expired: 0,
    });
    renderApp('/recycle');
    await waitFor(() => expect(document.querySelector('[data-ready="recycle"]')).not.toBeNull());
    const rows = await screen.findAllByRole('row');
    expect(rows).toHaveLength(3);
    expect(within(rows[1]).getByText(HOSTILE)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
    expect(within(rows[1]).getByText('笔记')).toBeTruthy();
    expect(within(rows[1]).getByText('12 天')).toBeTruthy();
    expect(within(rows[2]).getByText('文章')).toBeTruthy();
    expect(within(rows[2]).getByText('不过期')).toBeTruthy();

    fireEvent.click(within(rows[2]).getByText('恢复'));
    expect(b.calls('restore_item')).toEqual([]);
    fireEvent.click(within(rows[2]).getByText('确认'));
    expect(await screen.findByText("UNSUPPORTED: Cannot restore 'article' items: module removed")).toBeTruthy();
    expect(b.calls('restore_item')).toEqual([{ id: 'b' }]);

    fireEvent.click(within(rows[1]).getByText('彻底删除'));
    expect(within(rows[1]).getByText(/此操作无法撤销/)).toBeTruthy();
    expect(b.calls('permanent_delete')).toEqual([]);
    fireEvent.click(within(rows[1]).getByText('确认'));
    expect(await screen.findByText('已彻底删除')).toBeTruthy();
    await waitFor(() => expect(screen.getAllByRole('row')).toHaveLength(2));
    expect(b.calls('permanent_delete')).toEqual([{ id: 'a' }]);

    fireEvent.click(screen.getByText('清理到期项目'));
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('没有到期的项目')).toBeTruthy();
  });

  it('shows an empty bin', async () => {
    mockBridge({ get_settings: {}, get_pending_update: null, list_recycle_items: [] });
    renderApp('/recycle');
    expect(await screen.findByText('回收站是空的')).toBeTruthy();
  });

  it('shows a read error', async () => {
    mockBridge({
      get_settings: {},
      get_pending_update: null,
      list_recycle_items: () => {
        throw { code: 'JSON_ERROR', message: 'missing field `title` at line 1 column 9' };
      },
    });
    renderApp('/recycle');
    expect(await screen.findByText('JSON_ERROR: missing field `title` at line 1 column 9')).toBeTruthy();
    expect(document.querySelector('[data-ready="recycle"]')).not.toBeNull();
  });
});

describe('MCP page', () => {
  it('shows how to connect on the saved port, saves a new port and restarts the server', async () => {
    let settings: Record<string, unknown> = { api_enabled: true, api_port: 18111, recycle_days: 15, glm5_api: { api_key: 'k', model_name: '' } };
    let restarts = 0;
    const b = mockBridge({
      get_settings: () => settings,
      get_pending_update: null,
      save_settings: ({ settings: s }: Record<string, unknown>) => {
        settings = s as Record<string, unknown>;
      },
      restart_api_server: () => {
        restarts += 1;
        if (restarts === 2) throw { code: 'API_ERROR', message: 'Address already in use' };
      },
    });
    renderApp('/mcp');
    await waitFor(() => expect(document.querySelector('[data-ready="mcp"]')).not.toBeNull());
    expect(screen.getAllByText('http://127.0.0.1:18111/mcp').length).toBeGreaterThan(0);
    expect(screen.getByText('http://127.0.0.1:18111/mcp/message?session={会话 ID}')).toBeTruthy();
    expect(JSON.parse((screen.getByLabelText('客户端配置') as HTMLTextAreaElement).value)).toEqual({
      mcpServers: { corvane: { type: 'sse', url: 'http://127.0.0.1:18111/mcp' } },
    });
    expect(screen.getByText('get_trade_signals')).toBeTruthy();
    expect(screen.getByText('get_trade_orders')).toBeTruthy();

    fireEvent.change(screen.getByLabelText('端口'), { target: { value: '70000' } });
    fireEvent.click(screen.getByText('保存并重启'));
    expect(await screen.findByText('端口须为 1–65535 的整数')).toBeTruthy();
    expect(b.calls('save_settings')).toEqual([]);

    fireEvent.change(screen.getByLabelText('端口'), { target: { value: '18222' } });
    fireEvent.click(screen.getByText('保存并重启'));
    expect(await screen.findByText('已保存，本地接口已按新设置重启')).toBeTruthy();
    expect(b.calls('save_settings')).toEqual([
      { settings: { api_enabled: true, api_port: 18222, recycle_days: 15, glm5_api: { api_key: 'k', model_name: '' } } },
    ]);
    expect(restarts).toBe(1);
    await waitFor(() =>
      expect(JSON.parse((screen.getByLabelText('客户端配置') as HTMLTextAreaElement).value).mcpServers.corvane.url).toBe(
        'http://127.0.0.1:18222/mcp',
      ),
    );

    fireEvent.change(screen.getByLabelText('端口'), { target: { value: '18333' } });
    fireEvent.click(await screen.findByText('保存并重启'));
    expect(await screen.findByText('API_ERROR: Address already in use')).toBeTruthy();
  });
});

describe('tutorial', () => {
  it('shows the guide with the logo and links to the pages it names', async () => {
    mockBridge({ get_settings: {}, get_pending_update: null });
    renderApp('/tutorial');
    await waitFor(() => expect(document.querySelector('[data-ready="tutorial"]')).not.toBeNull());
    expect(document.querySelector('img[src="/logo.png"]')).not.toBeNull();
    for (const title of ['登录', '同步数据', '模拟盘', '策略组合', '实盘订单', '备份与恢复', 'MCP 与本地接口', '锁定'])
      expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    const links = [...document.querySelectorAll('.tutorial-steps a')].map((a) => a.getAttribute('href'));
    expect(new Set(links)).toEqual(new Set(['/settings', '/dashboard', '/scheduler', '/recycle', '/mcp']));
  });
});
