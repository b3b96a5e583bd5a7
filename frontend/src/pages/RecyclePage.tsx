import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtTime, parseDateTimeText } from '../format';
import { useCommand } from '../hooks';

export interface RecycleItem {
  id: string;
  item_type: string;
  original_id: string;
  title: string;
  content: string;
  file_path: string;
  metadata: string;
  deleted_at: string;
}

const KINDS: Record<string, string> = { note: '笔记', category: '分类', article: '文章', image: '图片', media: '媒体' };

const DAY_MS = 86_400_000;

// Days until the expiry pass removes the entry: the retention less its whole days of age (as the
// program counts them); null when its deletion time is not a date-time, which never expires.
export function daysLeft(deletedAt: string, retentionDays: number, now = Date.now()): number | null {
  const at = parseDateTimeText(deletedAt);
  if (at === null) return null;
  const ageDays = Math.trunc(Math.trunc((now - at) / 1000) / (DAY_MS / 1000));
  return retentionDays - ageDays;
}

function LeftCell({ item, retention }: { item: RecycleItem; retention: number | undefined }) {
  if (retention === undefined) return <>—</>;
  const left = daysLeft(item.deleted_at, retention);
  if (left === null) return <span className="muted">不过期</span>;
  if (left <= 0) return <span className="down">已到期，清理时删除</span>;
  return <>{left} 天</>;
}

export default function RecyclePage() {
  const items = useCommand<RecycleItem[]>('list_recycle_items');
  const settings = useCommand<{ recycle_days?: number }>('get_settings');
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  const ready = items.data !== undefined || items.error !== undefined;
  const retention = typeof settings.data?.recycle_days === 'number' ? settings.data.recycle_days : undefined;
  const act = async (work: () => Promise<string>) => {
    setError(undefined);
    setNote('');
    try {
      setNote(await work());
    } catch (e) {
      setError(e);
    }
    await items.reload();
  };
  const restore = (it: RecycleItem) =>
    act(async () => {
      await invoke('restore_item', { id: it.id });
      return '已恢复';
    });
  const remove = (it: RecycleItem) =>
    act(async () => {
      await invoke('permanent_delete', { id: it.id });
      return '已彻底删除';
    });
  const cleanup = () =>
    act(async () => {
      const n = await invoke<number>('cleanup_expired');
      return n > 0 ? `已清理 ${n} 个到期项目` : '没有到期的项目';
    });
  const list = items.data ?? [];
  return (
    <section className="page recycle" data-ready={ready ? 'recycle' : undefined}>
      <h1>回收站</h1>
      <div className="card">
        <div className="card-head">
          <h2>已删除的项目</h2>
          <span className="muted">
            {retention === undefined ? '' : `保留 ${retention} 天，到期的项目在清理时彻底删除`}
          </span>
          <div className="actions">
            <AsyncButton onClick={cleanup} confirm="彻底删除所有到期的项目？">
              清理到期项目
            </AsyncButton>
          </div>
        </div>
        <ErrorView error={items.error} />
        <ErrorView error={error} />
        {note && <div className="notice ok">{note}</div>}
        {items.data && list.length === 0 && <div className="empty">回收站是空的</div>}
        {list.length > 0 && (
          <table className="grid">
            <thead>
              <tr>
                <th>类型</th>
                <th>名称</th>
                <th>删除时间</th>
                <th>剩余天数</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {list.map((it, i) => {
                const at = parseDateTimeText(it.deleted_at);
                const name = it.title || it.original_id || it.id;
                return (
                  <tr key={`${it.id}-${i}`}>
                    <td>{KINDS[it.item_type] ?? it.item_type}</td>
                    <td className="clip" title={name}>
                      {name}
                    </td>
                    <td>{at === null ? it.deleted_at || '—' : fmtTime(at)}</td>
                    <td>
                      <LeftCell item={it} retention={retention} />
                    </td>
                    <td>
                      <div className="row-actions">
                        <AsyncButton onClick={() => restore(it)} confirm={`恢复“${name}”？`}>
                          恢复
                        </AsyncButton>
                        <AsyncButton
                          className="danger"
                          onClick={() => remove(it)}
                          confirm={`彻底删除“${name}”？此操作无法撤销`}
                        >
                          彻底删除
                        </AsyncButton>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </section>
  );
}
