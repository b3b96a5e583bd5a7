import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { useEvent } from '../hooks';
import { AsyncButton } from './AsyncButton';
import { ErrorView } from './ErrorView';

interface PendingUpdate {
  version: string;
  notes?: string;
}

// Shown once an update has been downloaded; installing restarts the program.
export function UpdateBanner() {
  const [update, setUpdate] = useState<PendingUpdate | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  useEffect(() => {
    invoke<PendingUpdate | null>('get_pending_update').then(
      (u) => {
        if (u && typeof u.version === 'string') setUpdate((cur) => cur ?? u);
      },
      () => {},
    );
  }, []);
  useEvent<PendingUpdate>('update://ready', (u) => {
    if (u && typeof u.version === 'string') setUpdate(u);
  });
  if (!update) return null;
  const install = async () => {
    setError(undefined);
    try {
      await invoke('install_pending_update');
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div id="update" className="banner" role="status">
      <div>
        <strong>新版本 {update.version} 已就绪</strong>
        {update.notes ? <p className="notes">{update.notes}</p> : null}
        <ErrorView error={error} />
      </div>
      <AsyncButton onClick={install} confirm="安装更新并重启程序？">
        安装并重启
      </AsyncButton>
    </div>
  );
}
