import { describe, expect, it } from 'vitest';
// @ts-expect-error the rule is a plain script without type declarations
import { layerViolations } from './layers.mjs';

const check = (path: string, text: string): string[] => layerViolations([{ path, text }]);

describe('the layer rule', () => {
  it.each([
    ['features/session/SignInPage.tsx', "import { TrackerService } from '../tracking/tracker-service';"],
    ['features/session/SignInPage.tsx', "import type { TrackerService } from '../tracking/tracker-service';"],
    ['features/about/AboutPage.tsx', "export { progressText } from '../updates/progress';"],
    ['features/tracking/components/Header.tsx', "import { x } from '../../session/messages';"],
    ['shared/ui/Logo.tsx', "import { App } from '../../app/App';"],
    ['shared/api/preferences.ts', "import { y } from '../../features/settings/SettingsPage';"],
    ['features/tracking/MainPage.tsx', "import { navigate } from '../../app/router';"],
    ['features/tracking/MainPage.tsx', "const Page = lazy(() => import('../settings/SettingsPage'));"],
    ['features/settings/SettingsPage.tsx', "import '../tracking/tracking.css';"],
    ['features/settings/settings.css', "@import '../tracking/tracking.css';"],
    ['shared/ui/styles.css', '@import url("../../features/session/session.css");'],
    ['main.tsx', "import { SimulatedCore } from './shared/api/simulated-bridge';"],
    ['app/services.ts', "const core = () => import('../shared/api/simulated-bridge');"],
  ])('refuses %s: %s', (path, text) => {
    expect(check(path, text)).toHaveLength(1);
  });

  it.each([
    ['app/services.ts', "import { SessionService } from '../features/session/session-service';"],
    ['app/routes.tsx', "const P = lazy(() => import('../features/tracking/MainPage'));"],
    ['features/tracking/components/Header.tsx', "import { initialsOf } from '../format';\nimport { Menu } from './Menu';"],
    ['features/tracking/MainPage.tsx', "import { Store } from '../../shared/lib/store';"],
    ['shared/ui/Dialog.tsx', "import { useEffect } from 'react';\nimport { Button } from './Button';"],
    ['main.tsx', "import { App } from './app/App';\nimport { TrackerBridge } from './shared/api/tracker-bridge';"],
    ['features/tracking/MainPage.tsx', "import './tracking.css';"],
    ['main.tsx', "import './shared/ui/styles.css';\nconst load = () => import('./shared/api/simulated-bridge');"],
    ['app/services.test.ts', "import { SimulatedCore } from '../shared/api/simulated-bridge';"],
  ])('allows %s: %s', (path, text) => {
    expect(check(path, text)).toEqual([]);
  });
});
