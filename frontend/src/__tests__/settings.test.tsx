import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mockBridge } from '../test/bridge';
import { settingsProblems } from '../pages/SettingsPage';
import { HOSTILE, renderApp } from './render';

const stored = {
  lock_password_hash: '$argon2id$x',
  recycle_days: 15,
  page_size: 20,
  auto_lock_minutes: 0,
  theme: 'dark',
  glm5_api: { api_key: 'glm-secret', model_name: 'glm' },
  deepseek_api: { api_key: '', model_name: '' },
  api_port: 18080,
  api_enabled: false,
  font_family: '',
  font_size: 18,
  font_color: '',
  language: 'zh',
  coin_settings: {
    signal_server_url: 'https://signals.example',
    order_server_url: '',
    refresh_interval_minutes: 1,
    binance: { api_key: 'bk', api_secret: 'bs', passphrase: '', base_money: 100 },
    okx: { api_key: '', api_secret: '', passphrase: '', base_money: 0 },
    bitget: { api_key: '', api_secret: '', passphrase: '', base_money: 0 },
  },
  agu_settings: { signal_server_url: '', order_server_url: '', enabled: false, refresh_interval_minutes: 1 },
  futures_settings: { signal_server_url: '', order_server_url: '', enabled: false, refresh_interval_minutes: 1 },
  bond_settings: { signal_server_url: '', order_server_url: '', enabled: false, refresh_interval_minutes: 1 },
  cb_settings: { signal_server_url: '', order_server_url: '', enabled: false, refresh_interval_minutes: 1 },
  api_base_url: null,
  proxy_enabled: false,
  proxy_port: 7890,
};

const commands = {
  get_settings: stored,
  get_pending_update: null,
  get_system_fonts: ['Noto Sans', 'WenQuanYi Micro Hei'],
  auth_get_session: null,
  save_settings: null,
  get_backup_config: {},
  list_local_backups: [],
  get_translation_status: { languages: {}, total: 0 },
};

const field = (path: string) => document.querySelector(`[data-field="${path}"]`)!.querySelector('input, select') as HTMLInputElement;

describe('settings', () => {
  it('checks every kind of field', () => {
    expect(settingsProblems(stored)).toEqual({});
    const bad = {
      ...stored,
      api_port: 0,
      proxy_port: 70000,
      page_size: 0,
      api_base_url: 'javascript:alert(1)',
      coin_settings: { ...stored.coin_settings, order_server_url: 'ftp://x', binance: { ...stored.coin_settings.binance, base_money: -1 } },
      cb_settings: { ...stored.cb_settings, refresh_interval_minutes: 1.5 },
    };
    expect(Object.keys(settingsProblems(bad)).sort()).toEqual(
      [
        'api_base_url',
        'api_port',
        'cb_settings.refresh_interval_minutes',
        'coin_settings.binance.base_money',
        'coin_settings.order_server_url',
        'page_size',
        'proxy_port',
      ].sort(),
    );
    // An emptied number field is a problem, not a zero.
    const emptied = { ...stored, recycle_days: '', auto_lock_minutes: ' ', coin_settings: { ...stored.coin_settings, binance: { ...stored.coin_settings.binance, base_money: '' } } };
    expect(Object.keys(settingsProblems(emptied)).sort()).toEqual(['auto_lock_minutes', 'coin_settings.binance.base_money', 'recycle_days']);
  });

  it('shows every field, masks secrets and saves the whole record', async () => {
    const b = mockBridge(commands);
    renderApp('/settings');
    await screen.findByText('保存设置');
    expect(field('glm5_api.api_key').type).toBe('password');
    expect(field('coin_settings.binance.api_secret').type).toBe('password');
    expect(field('coin_settings.signal_server_url').value).toBe('https://signals.example');
    expect(within(field('font_family')).getByText('WenQuanYi Micro Hei')).toBeTruthy();
    fireEvent.change(field('page_size'), { target: { value: '50' } });
    fireEvent.change(field('futures_settings.order_server_url'), { target: { value: 'http://127.0.0.1:9000' } });
    fireEvent.click(screen.getByText('保存设置'));
    await screen.findByText('已保存');
    const [{ settings }] = b.calls('save_settings') as [{ settings: typeof stored }];
    expect(settings).toEqual({
      ...stored,
      page_size: 50,
      futures_settings: { ...stored.futures_settings, order_server_url: 'http://127.0.0.1:9000' },
    });
    expect(b.calls('restart_api_server')).toHaveLength(0);
  });

  it('sends nothing while a field is wrong, and restarts the API after its port changed', async () => {
    const b = mockBridge(commands);
    renderApp('/settings');
    await screen.findByText('保存设置');
    fireEvent.change(field('api_port'), { target: { value: '99999' } });
    fireEvent.click(screen.getByText('保存设置'));
    expect(await screen.findByText('端口须为 1–65535 的整数')).toBeTruthy();
    expect(b.calls('save_settings')).toHaveLength(0);
    fireEvent.change(field('api_port'), { target: { value: '18090' } });
    fireEvent.click(screen.getByText('保存设置'));
    // The restart command is not there yet: the page says so instead of pretending.
    expect(await screen.findByText('尚未提供')).toBeTruthy();
    expect(b.calls('save_settings')).toHaveLength(1);
    expect(b.calls('restart_api_server')).toHaveLength(1);
  });

  it('changes the lock password after its own checks and shows the native error', async () => {
    const b = mockBridge({
      ...commands,
      change_password: () => {
        throw { code: 'INVALID_PASSWORD', message: 'Current password is incorrect' };
      },
    });
    renderApp('/settings');
    await screen.findByText('修改密码');
    fireEvent.click(screen.getByText('修改密码'));
    expect(await screen.findByText('密码不能为空')).toBeTruthy();
    const [current, next, again] = ['当前密码', '新密码', '确认新密码'].map((l) => screen.getByLabelText(l));
    fireEvent.change(current, { target: { value: 'old' } });
    fireEvent.change(next, { target: { value: 'new1' } });
    fireEvent.change(again, { target: { value: 'new2' } });
    fireEvent.click(screen.getByText('修改密码'));
    expect(await screen.findByText('两次输入的新密码不一致')).toBeTruthy();
    fireEvent.change(again, { target: { value: 'new1' } });
    fireEvent.click(screen.getByText('修改密码'));
    expect(await screen.findByText('INVALID_PASSWORD: Current password is incorrect')).toBeTruthy();
    expect(b.calls('change_password')).toEqual([{ req: { current_password: 'old', new_password: 'new1' } }]);
  });

  it('signs in with a password, then shows the session and signs out', async () => {
    let session: unknown = null;
    const view = { device_id: 'd', device_name: 'desk', user: { email: 'a@b.c' }, logged_in_at: 1700000000 };
    const b = mockBridge({
      ...commands,
      auth_get_session: () => session,
      auth_login: () => {
        session = view;
        return view;
      },
      auth_logout: () => {
        session = null;
      },
    });
    renderApp('/settings');
    fireEvent.click(await screen.findByText('登录', { selector: 'button' }));
    expect(await screen.findByText('请输入邮箱和密码')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('邮箱'), { target: { value: ' a@b.c ' } });
    fireEvent.change(screen.getByLabelText('密码'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('登录', { selector: 'button' }));
    expect(await screen.findByText('a@b.c')).toBeTruthy();
    expect(b.calls('auth_login')).toEqual([{ email: 'a@b.c', password: 'pw' }]);
    fireEvent.click(screen.getByText('退出登录'));
    await screen.findByText('已退出登录');
    expect(screen.getByLabelText('邮箱')).toBeTruthy();
  });

  it('signs in through the browser: opens the link outside and polls the ticket', async () => {
    let polls = 0;
    const view = { device_id: 'd', device_name: 'desk', user: { email: 'o@b.c' }, logged_in_at: 1 };
    const b = mockBridge({
      ...commands,
      auth_get_session: () => (polls >= 2 ? view : null),
      auth_oauth_start: { ticket: 't-1', url: 'https://auth.example/api/auth/github?ticket=t-1' },
      'plugin:shell|open': null,
      auth_oauth_poll: () => (++polls >= 2 ? view : null),
    });
    renderApp('/settings');
    fireEvent.click(await screen.findByText('GitHub 登录'));
    expect(await screen.findByText('请在浏览器中完成登录…')).toBeTruthy();
    expect(b.calls('plugin:shell|open')).toEqual([{ path: 'https://auth.example/api/auth/github?ticket=t-1' }]);
    await waitFor(() => expect(screen.getByText('o@b.c')).toBeTruthy(), { timeout: 6000 });
    expect(b.calls('auth_oauth_poll')).toEqual([{ ticket: 't-1' }, { ticket: 't-1' }]);
  });
});

describe('settings: models, translations, update', () => {
  it('picks a model from the provider list and saves it; the key stays masked', async () => {
    const b = mockBridge({
      ...commands,
      fetch_ai_models: ({ model }: Record<string, unknown>) => {
        if (model === 'deepseek') throw { code: 'AI_NOT_CONFIGURED', message: '请先配置 API Key' };
        return ['glm-4-plus', HOSTILE, 'glm-4-flash'];
      },
    });
    renderApp('/settings');
    await screen.findByText('保存设置');
    expect(field('glm5_api.api_key').type).toBe('password');
    const glm = document.querySelector('[data-field="glm5_api.model_name"]') as HTMLElement;
    fireEvent.click(within(glm).getByText('获取模型列表'));
    const list = (await within(glm).findByLabelText('glm 可用模型')) as HTMLSelectElement;
    expect(within(list).getByText(HOSTILE)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
    fireEvent.change(list, { target: { value: 'glm-4-flash' } });
    expect(field('glm5_api.model_name').value).toBe('glm-4-flash');
    const ds = document.querySelector('[data-field="deepseek_api.model_name"]') as HTMLElement;
    fireEvent.click(within(ds).getByText('获取模型列表'));
    expect(await within(ds).findByText('请先配置 API Key')).toBeTruthy();
    fireEvent.click(screen.getByText('保存设置'));
    await screen.findByText('已保存');
    const [{ settings }] = b.calls('save_settings') as [{ settings: typeof stored }];
    expect(settings.glm5_api).toEqual({ api_key: 'glm-secret', model_name: 'glm-4-flash' });
    expect(b.calls('fetch_ai_models')).toEqual([{ model: 'glm' }, { model: 'deepseek' }]);
  });

  it('shows stored translations, clears one language after asking and lists translation models', async () => {
    let status: { languages: Record<string, number>; total: number } = { languages: { en: 3, ja: 2 }, total: 5 };
    const b = mockBridge({
      ...commands,
      get_translation_status: () => status,
      clear_translation_cache: ({ language }: Record<string, unknown>) => {
        status = { languages: { ja: 2 }, total: 2 };
        return language === 'en' ? 3 : 0;
      },
      fetch_translation_models: ({ modelType }: Record<string, unknown>) =>
        modelType === 'deepseek' ? ['deepseek-chat'] : ['glm-4-flash', 'glm-4-air'],
    });
    renderApp('/settings');
    const card = (await screen.findByText('翻译')).closest('.card') as HTMLElement;
    expect((await within(card).findByTestId('translation-total')).textContent).toBe('5');
    const en = within(card).getByText('en').closest('li')!;
    fireEvent.click(within(en).getByText('清除'));
    expect(b.calls('clear_translation_cache')).toHaveLength(0);
    fireEvent.click(within(en).getByText('确认'));
    expect(await within(card).findByText('已清除 3 条翻译')).toBeTruthy();
    await waitFor(() => expect(within(card).getByTestId('translation-total').textContent).toBe('2'));
    expect(b.calls('clear_translation_cache')).toEqual([{ language: 'en' }]);
    fireEvent.change(within(card).getByLabelText('翻译服务'), { target: { value: 'deepseek' } });
    fireEvent.click(within(card).getByText('获取翻译模型'));
    expect(await within(card).findByText('deepseek-chat')).toBeTruthy();
    expect(b.calls('fetch_translation_models')).toEqual([{ modelType: 'deepseek' }]);
  });

  it('checks for an update on demand and shows the answer or the error text', async () => {
    let answer: unknown = { status: 'latest' };
    mockBridge({
      ...commands,
      manual_check_update: () => {
        if (answer === 'fail') throw 'network unreachable';
        return answer;
      },
    });
    renderApp('/settings');
    fireEvent.click(await screen.findByText('检查更新'));
    expect(await screen.findByText('已是最新版本')).toBeTruthy();
    answer = { status: 'downloading', version: '2.1.0', notes: HOSTILE };
    fireEvent.click(screen.getByText('检查更新'));
    expect(await screen.findByText('发现新版本 2.1.0，正在后台下载，完成后会提示安装')).toBeTruthy();
    expect(screen.getByText(HOSTILE)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
    answer = 'fail';
    fireEvent.click(screen.getByText('检查更新'));
    expect(await screen.findByText('network unreachable')).toBeTruthy();
  });
});
