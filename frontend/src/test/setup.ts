import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

// Pages load lazily; on a busy machine their first import takes a while.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  delete window.__CORVANE__;
});
