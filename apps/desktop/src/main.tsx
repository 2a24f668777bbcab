import '@fontsource/poppins/latin-400.css';
import '@fontsource/poppins/latin-500.css';
import '@fontsource/poppins/latin-600.css';
import '@fontsource/poppins/latin-700.css';
import './shared/ui/styles.css';
import './app/app.css';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { takeResumeRequest } from './app/resume';
import { startRouter } from './app/router';
import { AppServices } from './app/services';
import { findNativeTransport } from './shared/api/native';
import { TrackerBridge } from './shared/api/tracker-bridge';
import { Banner } from './shared/ui/Banner';
import { Logo } from './shared/ui/Logo';
import { Page } from './shared/ui/Page';

// A page the program serves itself; only a page elsewhere (a browser tab on the
// development server) may run against the simulated core.
const servedByProgram = window.location.protocol === 'quorvel:';

// The simulated core comes only with a build for the browser (`npm run dev`, or
// `vite build --mode browser`); the program's own build doesn't carry a second core.
const loadSimulation =
  import.meta.env.DEV || import.meta.env.MODE === 'browser' ? () => import('./shared/api/simulated-bridge') : null;

// Inside the program the shell provides the native bridge. Without it the page must not
// pretend: a simulated tracker there would record nothing.
async function createBridge(): Promise<TrackerBridge | null> {
  const native = findNativeTransport();
  if (native) return new TrackerBridge(native);
  if (servedByProgram) {
    console.error(
      'Quorvel: the page is served by the program but its bridge to the core is missing ' +
        '(window.webkit.messageHandlers.ipc is not registered); the core cannot be reached.',
    );
    return null;
  }
  if (!loadSimulation) {
    console.error('Quorvel: no bridge to the core, and this build has no simulated core (build it with --mode browser).');
    return null;
  }
  const { SimulatedCore, readSimulationOptions } = await loadSimulation();
  document.body.classList.add('qv-browser-frame');
  const core = new SimulatedCore(readSimulationOptions(window.location.search));
  (window as unknown as { __quorvelSimulation?: typeof core }).__quorvelSimulation = core;
  return new TrackerBridge(core);
}

function NoCore() {
  return (
    <Page labelledBy="no-core-title">
      <Logo size={48} />
      <h1 id="no-core-title">Quorvel can't start</h1>
      <Banner tone="error" title="The program could not reach its core.">
        Nothing is being tracked. Quit Quorvel and open it again; if this keeps happening, reinstall it.
      </Banner>
    </Page>
  );
}

const root = document.querySelector('qv-root');
if (!root) throw new Error('qv-root missing');
void createBridge().then((bridge) => {
  if (bridge) {
    const services = new AppServices(bridge);
    // read before the router and the gate move the page elsewhere
    const resumeRequest = takeResumeRequest(window.location);
    startRouter();
    createRoot(root).render(<App services={services} />);
    void services.startUp(resumeRequest);
  } else {
    createRoot(root).render(<NoCore />);
  }
});
