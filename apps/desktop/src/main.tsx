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

// Inside the program the shell provides the native bridge; in a plain browser the
// simulated core stands in.
function createBridge(): TrackerBridge {
  const native = findNativeTransport();
  if (native) return new TrackerBridge(native);
  document.body.classList.add('hv-browser-frame');
  const core = new SimulatedCore(readSimulationOptions(window.location.search));
  (window as unknown as { __quorvelSimulation?: SimulatedCore }).__quorvelSimulation = core;
  return new TrackerBridge(core);
}

const services = new AppServices(createBridge());
startRouter();
const root = document.querySelector('hv-root');
if (!root) throw new Error('hv-root missing');
createRoot(root).render(<App services={services} />);
void services.startUp();
