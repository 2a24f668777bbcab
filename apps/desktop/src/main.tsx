import '@fontsource/poppins/latin-400.css';
import '@fontsource/poppins/latin-500.css';
import '@fontsource/poppins/latin-600.css';
import '@fontsource/poppins/latin-700.css';
import './app/styles.css';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { startRouter } from './app/router';
import { AppServices } from './app/services';
import { findNativeTransport } from './shared/api/native';
import { readSimulationOptions, SimulatedCore } from './shared/api/simulated-bridge';
import { TrackerBridge } from './shared/api/tracker-bridge';
import { Banner } from './shared/ui/Banner';
import { Logo } from './shared/ui/Logo';
import { Page } from './shared/ui/Page';

// A page the program serves itself; only a page elsewhere (a browser tab on the
// development server) may run against the simulated core.
const servedByProgram = window.location.protocol === 'quorvel:';

// Inside the program the shell provides the native bridge. Without it the page must not
// pretend: a simulated tracker there would record nothing.
function createBridge(): TrackerBridge | null {
  const native = findNativeTransport();
  if (native) return new TrackerBridge(native);
  if (servedByProgram) {
    console.error(
      'Quorvel: the page is served by the program but its bridge to the core is missing ' +
        '(window.webkit.messageHandlers.ipc is not registered); the core cannot be reached.',
    );
    return null;
  }
  document.body.classList.add('hv-browser-frame');
  const core = new SimulatedCore(readSimulationOptions(window.location.search));
  (window as unknown as { __quorvelSimulation?: SimulatedCore }).__quorvelSimulation = core;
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

const root = document.querySelector('hv-root');
if (!root) throw new Error('hv-root missing');
const bridge = createBridge();
if (bridge) {
  const services = new AppServices(bridge);
  startRouter();
  createRoot(root).render(<App services={services} />);
  void services.startUp();
} else {
  createRoot(root).render(<NoCore />);
}
