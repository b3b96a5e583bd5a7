// Checks for a newer version on demand; the banner at the top offers the install once it is ready.
import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';

interface UpdateStatus {
  status: 'latest' | 'downloading' | 'ready' | string;
  version?: string;
  notes?: string;
}

function statusText(s: UpdateStatus): string {
  switch (s.status) {
    case 'latest':
      return '已是最新版本';
    case 'downloading':
      return `发现新版本 ${s.version ?? ''}，正在后台下载，完成后会提示安装`;
    case 'ready':
      return `新版本 ${s.version ?? ''} 已下载，可在页面顶部安装`;
    default:
      return String(s.status);
  }
}

export default function UpdateCheck() {
  const [answer, setAnswer] = useState<UpdateStatus | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  const check = async () => {
    setAnswer(null);
    setError(undefined);
    try {
      const s = await invoke<UpdateStatus>('manual_check_update');
      setAnswer(s && typeof s === 'object' ? s : { status: 'latest' });
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div className="card" id="update-check">
      <h2>更新</h2>
      <div className="actions">
        <AsyncButton onClick={check}>检查更新</AsyncButton>
        {answer && (
          <span className="notice ok inline" role="status">
            {statusText(answer)}
          </span>
        )}
      </div>
      {answer?.notes ? <p className="notes">{answer.notes}</p> : null}
      <ErrorView error={error} />
    </div>
  );
}
