// The model of an AI provider: typed freely or picked from the list the provider offers.
import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';

interface Props {
  // "glm" or "deepseek", as the model list command names them.
  provider: 'glm' | 'deepseek';
  value: string;
  onChange: (model: string) => void;
}

// The model ids a list command answers, texts only.
export async function modelList(command: string, args: Record<string, unknown>): Promise<string[]> {
  const list = await invoke<unknown>(command, args);
  return Array.isArray(list) ? list.filter((m): m is string => typeof m === 'string') : [];
}

export function ModelPicker({ provider, value, onChange }: Props) {
  const [models, setModels] = useState<string[] | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  const fetchModels = async () => {
    setError(undefined);
    try {
      setModels(await modelList('fetch_ai_models', { model: provider }));
    } catch (e) {
      setError(e);
    }
  };
  return (
    <span className="model-picker">
      <span className="with-button">
        <input value={value} autoComplete="off" aria-label={`${provider} 模型`} onChange={(e) => onChange(e.target.value)} />
        <AsyncButton onClick={fetchModels} title="用已保存的密钥向服务查询">
          获取模型列表
        </AsyncButton>
      </span>
      {models &&
        (models.length ? (
          <select
            aria-label={`${provider} 可用模型`}
            value={models.includes(value) ? value : ''}
            onChange={(e) => e.target.value && onChange(e.target.value)}
          >
            <option value="">从 {models.length} 个模型中选择…</option>
            {models.map((m, i) => (
              <option key={`${m}-${i}`} value={m}>
                {m}
              </option>
            ))}
          </select>
        ) : (
          <small className="muted">服务没有返回可用模型</small>
        ))}
      <ErrorView error={error} />
    </span>
  );
}
