// Stored translations per language, their clearing, and the models a translation can use.
import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { useCommand } from '../hooks';
import { modelList } from './AiModels';

interface TranslationStatus {
  languages: Record<string, number>;
  total: number;
}

const PROVIDERS = [
  { id: 'glm', name: 'GLM' },
  { id: 'deepseek', name: 'DeepSeek' },
];

export default function TranslationSettings() {
  const status = useCommand<TranslationStatus>('get_translation_status');
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  const [provider, setProvider] = useState('glm');
  const [models, setModels] = useState<string[] | null>(null);
  const [modelsError, setModelsError] = useState<unknown>(undefined);

  const clear = async (language: string | null) => {
    setNote('');
    setError(undefined);
    try {
      const n = await invoke<number>('clear_translation_cache', { language });
      setNote(`已清除 ${Number(n) || 0} 条翻译`);
    } catch (e) {
      setError(e);
    }
    await status.reload();
  };
  const fetchModels = async () => {
    setModelsError(undefined);
    setModels(null);
    try {
      setModels(await modelList('fetch_translation_models', { modelType: provider }));
    } catch (e) {
      setModelsError(e);
    }
  };
  const languages = Object.entries(status.data?.languages ?? {});
  return (
    <div className="card" id="translations">
      <h2>翻译</h2>
      <ErrorView error={status.error} />
      {status.data && (
        <>
          <p>
            已保存 <b data-testid="translation-total">{status.data.total}</b> 条翻译
          </p>
          {languages.length > 0 && (
            <ul className="list">
              {languages.map(([lang, n]) => (
                <li key={lang}>
                  <span className="badge">{lang || '（空）'}</span>
                  <span>{n} 条</span>
                  <AsyncButton confirm={`清除 ${lang} 的 ${n} 条翻译？`} onClick={() => clear(lang)}>
                    清除
                  </AsyncButton>
                </li>
              ))}
            </ul>
          )}
          <div className="actions">
            <AsyncButton confirm="清除全部已保存的翻译？" disabled={status.data.total === 0} onClick={() => clear(null)}>
              清除全部
            </AsyncButton>
            {note && <span className="notice ok inline">{note}</span>}
          </div>
        </>
      )}
      <ErrorView error={error} />
      <h3>翻译模型</h3>
      <div className="form-row">
        <label>
          服务
          <select
            value={provider}
            onChange={(e) => {
              setProvider(e.target.value);
              setModelsError(undefined);
            }}
            aria-label="翻译服务"
          >
            {PROVIDERS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <AsyncButton onClick={fetchModels}>获取翻译模型</AsyncButton>
      </div>
      <ErrorView error={modelsError} />
      {models &&
        (models.length ? (
          <ul className="list models" aria-label="翻译模型">
            {models.map((m, i) => (
              <li key={`${m}-${i}`}>{m}</li>
            ))}
          </ul>
        ) : (
          <p className="empty">没有可用的翻译模型</p>
        ))}
    </div>
  );
}
