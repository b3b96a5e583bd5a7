import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mockBridge } from '../test/bridge';
import BackupSettings, { backupProblems, type BackupConfig } from '../settings/BackupSettings';
import { HOSTILE } from './render';

const stored: BackupConfig = {
  password: 'sched-secret',
  local: { enabled: true, backup_dir: '/home/u/backups', max_backups: 10 },
  s3: {
    enabled: true,
    endpoint: 'https://s3.example.com',
    region: 'us-east-1',
    bucket: 'corvane-bk',
    access_key: 'AKIAEXAMPLE',
    secret_key: 's3-secret',
    prefix: 'corvane-backups/',
    max_backups: 10,
  },
  schedule: { enabled: true, cron_expression: '0 0 2 * * *', last_backup_at: '2024-05-01T02:00:05Z' },
};

const entry = (filename: string, location = 'local') => ({ filename, file_size: 2048, created_at: '2024-05-01T02:00:05Z', location });

const field = (path: string) => document.querySelector(`[data-field="backup.${path}"] input`) as HTMLInputElement;
const change = (path: string, value: string | boolean) =>
  typeof value === 'boolean'
    ? fireEvent.click(field(path))
    : fireEvent.change(field(path), { target: { value } });

function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function show(commands: Record<string, unknown>) {
  const b = mockBridge({ get_backup_config: stored, list_local_backups: [], ...commands });
  render(<BackupSettings />);
  await screen.findByText('保存备份设置');
  return b;
}

describe('backup checks', () => {
  it.each<[string, (c: BackupConfig) => BackupConfig, string[]]>([
    ['a sound record', (c) => c, []],
    ['a cron of three fields', (c) => ({ ...c, schedule: { ...c.schedule, cron_expression: '* * *' } }), ['schedule.cron_expression']],
    ['a five-field cron', (c) => ({ ...c, schedule: { ...c.schedule, cron_expression: '0 2 * * *' } }), []],
    ['an empty cron while scheduled', (c) => ({ ...c, schedule: { ...c.schedule, cron_expression: ' ' } }), ['schedule.cron_expression']],
    ['no password while scheduled', (c) => ({ ...c, password: '' }), ['password']],
    ['no password, schedule off', (c) => ({ ...c, password: '', schedule: { ...c.schedule, enabled: false } }), []],
    ['counts out of range', (c) => ({ ...c, local: { ...c.local, max_backups: -1 }, s3: { ...c.s3, max_backups: 1.5 } }), ['local.max_backups', 's3.max_backups']],
    ['an emptied count', (c) => ({ ...c, local: { ...c.local, max_backups: '' as unknown as number } }), ['local.max_backups']],
    ['an enabled local target without folder', (c) => ({ ...c, local: { ...c.local, backup_dir: '' } }), ['local.backup_dir']],
    [
      'bad S3 fields',
      (c) => ({ ...c, s3: { ...c.s3, bucket: 'My_Bucket', region: 'us east', endpoint: 'javascript:alert(1)' } }),
      ['s3.bucket', 's3.region', 's3.endpoint'],
    ],
    ['a disabled S3 target half filled', (c) => ({ ...c, s3: { ...c.s3, enabled: false, bucket: '' } }), []],
    ['a disabled S3 target with a bad URL', (c) => ({ ...c, s3: { ...c.s3, enabled: false, endpoint: 'ftp://x' } }), ['s3.endpoint']],
  ])('%s', (_, make, keys) => {
    expect(Object.keys(backupProblems(make(stored))).sort()).toEqual(keys.sort());
  });
});

describe('backup settings', () => {
  it('loads the record with its secrets masked and saves it whole, keeping secrets out of page storage', async () => {
    let reads = 0;
    // A scheduled backup ran after the page loaded: its time is kept.
    const later = { ...stored, schedule: { ...stored.schedule, last_backup_at: '2024-05-02T02:00:01Z' } };
    const b = await show({ get_backup_config: () => (reads++ ? later : stored), save_backup_config: null });
    for (const path of ['password', 's3.secret_key', 's3.access_key']) expect(field(path).type).toBe('password');
    expect(field('s3.bucket').value).toBe('corvane-bk');
    change('s3.bucket', 'other-bucket');
    change('s3.secret_key', 'new-secret');
    change('schedule.cron_expression', '  0 30  3 * * * ');
    fireEvent.click(screen.getByText('保存备份设置'));
    await screen.findByText('备份设置已保存');
    expect(b.calls('save_backup_config')).toEqual([
      {
        config: {
          ...stored,
          s3: { ...stored.s3, bucket: 'other-bucket', secret_key: 'new-secret' },
          schedule: { ...stored.schedule, cron_expression: '0 30 3 * * *', last_backup_at: '2024-05-02T02:00:01Z' },
        },
      },
    ]);
    const kept = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    for (const secret of ['sched-secret', 'new-secret', 's3-secret']) expect(kept).not.toContain(secret);
  });

  it('checks cron, numbers, URL and bucket before calling, and shows the native error as it comes', async () => {
    const b = await show({
      save_backup_config: () => {
        throw { code: 'CREDENTIAL_ERROR', message: 'no keyring' };
      },
    });
    change('schedule.cron_expression', '0 0 2 * *;reboot');
    change('local.max_backups', '-3');
    change('s3.endpoint', 'file:///etc/passwd');
    change('s3.bucket', 'A');
    fireEvent.click(screen.getByText('保存备份设置'));
    expect(await screen.findByText('规则含有无效字符')).toBeTruthy();
    expect(screen.getByText('须为不小于 0 的整数')).toBeTruthy();
    expect(screen.getByText('地址须以 http:// 或 https:// 开头')).toBeTruthy();
    expect(screen.getByText('存储桶名须为 3–63 个小写字母、数字、点或连字符')).toBeTruthy();
    expect(b.calls('save_backup_config')).toHaveLength(0);
    change('schedule.cron_expression', '0 0 2 * *');
    change('local.max_backups', '5');
    change('s3.endpoint', 'http://127.0.0.1:9000');
    change('s3.bucket', 'my.bucket-1');
    fireEvent.click(screen.getByText('保存备份设置'));
    expect(await screen.findByText('CREDENTIAL_ERROR: no keyring')).toBeTruthy();
    expect(b.calls('save_backup_config')).toHaveLength(1);
  });

  it('sets the scheduled password alone and shows PASSWORD_REQUIRED as the program sends it', async () => {
    const b = await show({
      set_scheduled_backup_password: ({ password }: Record<string, unknown>) => {
        if (password === ' ') throw { code: 'PASSWORD_REQUIRED', message: '备份密码不能为空' };
        return null;
      },
    });
    change('password', '');
    fireEvent.click(screen.getByText('仅设置密码'));
    expect(await screen.findByText('密码不能为空')).toBeTruthy();
    expect(b.calls('set_scheduled_backup_password')).toHaveLength(0);
    change('password', ' ');
    fireEvent.click(screen.getByText('仅设置密码'));
    expect(await screen.findByText('备份密码不能为空')).toBeTruthy();
    change('password', 'pw2');
    fireEvent.click(screen.getByText('仅设置密码'));
    expect(await screen.findByText('定时备份密码已设置')).toBeTruthy();
    expect(b.calls('set_scheduled_backup_password')).toEqual([{ password: ' ' }, { password: 'pw2' }]);
  });

  it('takes the folder from the picker, stores it at once, and keeps it when the picker is cancelled', async () => {
    let answer: string | null = '/media/usb/备份';
    const b = await show({ pick_folder: () => answer, save_backup_config: null });
    // Another field changed but not saved: storing the folder leaves it to 保存备份设置.
    change('s3.bucket', 'unsaved-bucket');
    fireEvent.click(screen.getByText('选择…'));
    await waitFor(() => expect(field('local.backup_dir').value).toBe('/media/usb/备份'));
    expect(await screen.findByText('备份目录已保存：/media/usb/备份')).toBeTruthy();
    expect(b.calls('save_backup_config')).toEqual([{ config: { ...stored, local: { ...stored.local, backup_dir: '/media/usb/备份' } } }]);
    answer = null;
    fireEvent.click(screen.getByText('选择…'));
    await waitFor(() => expect(screen.getByText('选择…')).toBeTruthy());
    expect(field('local.backup_dir').value).toBe('/media/usb/备份');
  });

  it('stores a typed folder before the backup that uses it, and says so', async () => {
    let config = stored;
    const b = await show({
      get_backup_config: () => config,
      save_backup_config: ({ config: c }: Record<string, unknown>) => {
        config = c as BackupConfig;
      },
      create_local_backup: () => {
        if (!config.local.backup_dir) throw { code: 'NOT_CONFIGURED', message: '本地备份目录未配置' };
        return entry('20240502_1.bak');
      },
    });
    change('local.backup_dir', ' /mnt/new ');
    fireEvent.change(screen.getByLabelText('备份密码'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('备份到本地目录'));
    expect(await screen.findByText('已保存备份目录 /mnt/new；已创建本地备份 20240502_1.bak')).toBeTruthy();
    expect(config.local.backup_dir).toBe('/mnt/new');
    expect(b.calls('save_backup_config')).toHaveLength(1);
    // An emptied folder is asked for, not sent.
    change('local.backup_dir', '');
    fireEvent.click(screen.getByText('备份到本地目录'));
    expect(await screen.findByText('备份到本地目录前请先选择备份目录')).toBeTruthy();
    expect(b.calls('create_local_backup')).toHaveLength(1);
    // Changing the field again ends the error.
    change('local.backup_dir', '/mnt/new');
    expect(screen.queryByText('备份到本地目录前请先选择备份目录')).toBeNull();
  });

  it('creates a local backup with its password, disabling the backup buttons while it runs', async () => {
    let list = [entry('20240501_1.bak')];
    const running = deferred();
    const b = await show({
      list_local_backups: () => list,
      create_local_backup: async () => {
        await running.promise;
        list = [entry('20240502_1.bak'), ...list];
        return list[0];
      },
    });
    await screen.findByText('20240501_1.bak');
    fireEvent.click(screen.getByText('备份到本地目录'));
    expect(await screen.findByText('请输入备份密码')).toBeTruthy();
    expect(b.calls('create_local_backup')).toHaveLength(0);
    fireEvent.change(screen.getByLabelText('备份密码'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('备份到本地目录'));
    expect(await screen.findByText('正在创建本地备份…')).toBeTruthy();
    expect((screen.getByText('备份到 S3') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText('保存备份设置') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => running.resolve(undefined));
    expect(await screen.findByText('已创建本地备份 20240502_1.bak')).toBeTruthy();
    expect(await screen.findByText('20240502_1.bak')).toBeTruthy();
    expect((screen.getByText('备份到 S3') as HTMLButtonElement).disabled).toBe(false);
    expect(b.calls('create_local_backup')).toEqual([{ password: 'pw' }]);
  });

  it('lists local backups as text and deletes one only after asking', async () => {
    let list = [entry(HOSTILE), entry('20240501_1.bak')];
    const b = await show({
      list_local_backups: () => list,
      delete_local_backup: ({ filename }: Record<string, unknown>) => {
        list = list.filter((e) => e.filename !== filename);
      },
    });
    const row = await screen.findByText(HOSTILE);
    expect(document.querySelector('img[src=x]')).toBeNull();
    const tr = row.closest('tr')!;
    fireEvent.click(within(tr).getByText('删除'));
    expect(within(tr).getByText(`永久删除 ${HOSTILE}？`)).toBeTruthy();
    expect(b.calls('delete_local_backup')).toHaveLength(0);
    fireEvent.click(within(tr).getByText('确认'));
    expect(await screen.findByText(`已删除 ${HOSTILE}`)).toBeTruthy();
    await waitFor(() => expect(screen.queryByTitle(HOSTILE)).toBeNull());
    expect(b.calls('delete_local_backup')).toEqual([{ filename: HOSTILE }]);
  });

  it('restores a local backup after asking, passing its path and password; a wrong password keeps the prompt', async () => {
    const b = await show({
      list_local_backups: [entry('20240501_1.bak')],
      restore_local_backup: ({ password }: Record<string, unknown>) => {
        if (password !== 'right') throw { code: 'WRONG_PASSWORD', message: '密码错误或备份文件已损坏' };
        return null;
      },
    });
    fireEvent.click(await screen.findByText('恢复…'));
    const start = screen.getByText('开始恢复') as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('恢复密码'), { target: { value: 'wrong' } });
    fireEvent.click(screen.getByText('开始恢复'));
    expect(screen.getByText('用 20240501_1.bak 覆盖当前数据？此操作无法撤销。')).toBeTruthy();
    expect(b.calls('restore_local_backup')).toHaveLength(0);
    // One way back at a time: the question's 取消 returns to the password, the prompt's closes it.
    expect(screen.getAllByText('取消')).toHaveLength(1);
    fireEvent.click(screen.getByText('取消'));
    expect(screen.getByLabelText('恢复密码')).toBeTruthy();
    expect(screen.getAllByText('取消')).toHaveLength(1);
    fireEvent.click(screen.getByText('开始恢复'));
    fireEvent.click(screen.getByText('确认恢复'));
    expect(await screen.findByText('密码错误或备份文件已损坏')).toBeTruthy();
    // Typing the password again ends the error of the last try.
    fireEvent.change(screen.getByLabelText('恢复密码'), { target: { value: 'right' } });
    expect(screen.queryByText('密码错误或备份文件已损坏')).toBeNull();
    fireEvent.click(screen.getByText('开始恢复'));
    fireEvent.click(screen.getByText('确认恢复'));
    expect(await screen.findByText('已恢复。请重新启动程序以载入恢复的数据。')).toBeTruthy();
    expect(screen.queryByLabelText('恢复密码')).toBeNull();
    expect(b.calls('restore_local_backup')).toEqual([
      { backupPath: '/home/u/backups/20240501_1.bak', password: 'wrong' },
      { backupPath: '/home/u/backups/20240501_1.bak', password: 'right' },
    ]);
  });

  it('restores from a picked file', async () => {
    const b = await show({ pick_file: '/tmp/old.bak', restore_local_backup: null, quit_app: null });
    fireEvent.click(screen.getByText('从文件恢复…'));
    expect(await screen.findByText('/tmp/old.bak')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('恢复密码'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('开始恢复'));
    fireEvent.click(screen.getByText('确认恢复'));
    await screen.findByText('已恢复。请重新启动程序以载入恢复的数据。');
    expect(b.calls('restore_local_backup')).toEqual([{ backupPath: '/tmp/old.bak', password: 'pw' }]);
    // The restored data needs a new start, offered right there.
    fireEvent.click(screen.getByText('立即重新启动'));
    await waitFor(() => expect(b.calls('quit_app')).toEqual([{ restart: true }]));
  });

  it('tests the S3 connection with the form fields and shows the error text', async () => {
    const b = await show({
      test_s3_connection: () => {
        throw { code: 'S3_ERROR', message: 'S3 connection test failed: dispatch failure' };
      },
    });
    change('s3.bucket', '');
    fireEvent.click(screen.getByText('测试 S3 连接'));
    expect(await screen.findByText('请填写存储桶')).toBeTruthy();
    expect(b.calls('test_s3_connection')).toHaveLength(0);
    change('s3.bucket', 'fresh-bucket');
    fireEvent.click(screen.getByText('测试 S3 连接'));
    expect(await screen.findByText('S3_ERROR: S3 connection test failed: dispatch failure')).toBeTruthy();
    expect(b.calls('test_s3_connection')).toEqual([{ config: { ...stored.s3, bucket: 'fresh-bucket' } }]);
  });

  it('lists, makes, deletes and restores S3 backups', async () => {
    let objects = [entry('corvane-backups/20240501_1.bak', 's3')];
    const b = await show({
      list_s3_backups: () => objects,
      create_s3_backup: () => {
        objects = [entry('corvane-backups/20240502_1.bak', 's3'), ...objects];
        return objects[0];
      },
      delete_s3_backup: ({ key }: Record<string, unknown>) => {
        objects = objects.filter((o) => o.filename !== key);
      },
      restore_s3_backup: null,
    });
    fireEvent.click(screen.getByText('读取列表'));
    expect(await screen.findByText('corvane-backups/20240501_1.bak')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('备份密码'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('备份到 S3'));
    expect(await screen.findByText('已上传 S3 备份 corvane-backups/20240502_1.bak')).toBeTruthy();
    const table = await screen.findByRole('table', { name: 'S3 备份' });
    await within(table).findByText('corvane-backups/20240502_1.bak');
    const newest = within(table).getByText('corvane-backups/20240502_1.bak').closest('tr')!;
    fireEvent.click(within(newest).getByText('删除'));
    fireEvent.click(within(newest).getByText('确认'));
    await waitFor(() => expect(within(table).queryByText('corvane-backups/20240502_1.bak')).toBeNull());
    const old = within(table).getByText('corvane-backups/20240501_1.bak').closest('tr')!;
    fireEvent.click(within(old).getByText('恢复…'));
    fireEvent.change(within(old).getByLabelText('恢复密码'), { target: { value: 'pw-r' } });
    fireEvent.click(within(old).getByText('开始恢复'));
    fireEvent.click(within(old).getByText('确认恢复'));
    await screen.findByText('已恢复。请重新启动程序以载入恢复的数据。');
    expect(b.calls('create_s3_backup')).toEqual([{ password: 'pw' }]);
    expect(b.calls('delete_s3_backup')).toEqual([{ key: 'corvane-backups/20240502_1.bak' }]);
    expect(b.calls('restore_s3_backup')).toEqual([{ key: 'corvane-backups/20240501_1.bak', password: 'pw-r' }]);
  });

  it('shows the outcome of scheduled backups and reloads the local list and the last backup time', async () => {
    let list: ReturnType<typeof entry>[] = [];
    let config = stored;
    const b = await show({ list_local_backups: () => list, get_backup_config: () => config });
    change('s3.bucket', 'edited-bucket');
    list = [entry('20240503_1.bak')];
    config = { ...stored, schedule: { ...stored.schedule, last_backup_at: 'later' } };
    act(() => b.emit('backup-scheduled-done', null));
    expect(await screen.findByText('定时备份已完成')).toBeTruthy();
    expect(await screen.findByText('20240503_1.bak')).toBeTruthy();
    expect(await screen.findByText('later')).toBeTruthy();
    expect(field('s3.bucket').value).toBe('edited-bucket');
    act(() => b.emit('backup-scheduled-error', `No backup target enabled ${HOSTILE}`));
    expect(await screen.findByText(`定时备份失败：No backup target enabled ${HOSTILE}`)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
  });

  it('shows a load error and "not provided" for a missing list', async () => {
    mockBridge({
      get_backup_config: () => {
        throw { code: 'JSON_ERROR', message: 'expected struct BackupConfig' };
      },
    });
    const { unmount } = render(<BackupSettings />);
    expect(await screen.findByText('JSON_ERROR: expected struct BackupConfig')).toBeTruthy();
    unmount();
    mockBridge({ get_backup_config: {} });
    render(<BackupSettings />);
    expect(await screen.findByText('尚未提供')).toBeTruthy();
    // A record without parts shows the program's defaults.
    expect(field('s3.region').value).toBe('us-east-1');
    expect(field('schedule.cron_expression').value).toBe('0 0 2 * * *');
  });
});
