// What the page knows: the agents as the console describes them, which one is shown and
// watched, and what each agent's panels showed.

export const state = {
  socket: null,
  agents: [],        // entries as the console describes them
  selected: 0,       // agent number shown below the list
  selectedId: null,  // its device id and address, to follow the machine when it reconnects
  selectedHost: null,
  watching: 0,       // agent number whose stream this page watches
};

// What each agent's panels show, kept while the operator looks at another agent and shown again
// on return; forgotten when the console forgets the agent.
export const MAX_LOG_LINES = 300;
export const MAX_KEPT_BRIDGES = 256;
export const SHOT_WAIT_MS = 30000;
export const results = new Map();

export function resultsOf(number) {
  let r = results.get(number);
  if (!r) {
    r = { log: [], shot: null, shotWaiting: 0, diag: null, diagWaiting: false, scan: [], usbList: null,
          bridges: new Map(), update: [] };
    results.set(number, r);
  }
  return r;
}
