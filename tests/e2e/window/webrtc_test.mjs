// The phone link and the live page in the real window: this WebKitGTK has no RTCPeerConnection,
// neither as the application sets up its view nor with the view's enable-webrtc setting on
// (QV_TEST_ENABLE_WEBRTC=1); the receive dialog, the quick link and the live page show the notice
// in place of their forms (webrtc_checks.js). Screenshots go to <build>/test-results/window/.
//
//   node webrtc_test.mjs <qv-bravon-window-test>
import { printChecks, runWindow, shotsDir, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('webrtc_test')
const shots = shotsDir(exe)
let failures = 0
for (const [label, env] of [
  ['webrtc', {}],
  ['webrtc-enabled', { QV_TEST_ENABLE_WEBRTC: '1' }],
]) {
  const run = await runWindow(exe, { label, script: 'webrtc_checks.js', env: { ...env, QV_TEST_SHOTS: shots, QV_TEST_LABEL: label } })
  failures += printChecks(label, run)
  if (env.QV_TEST_ENABLE_WEBRTC) {
    // The setting was really on in the view that ran the checks.
    if (run.stderr.includes('[qv-window-test] enable-webrtc: on')) console.log(`ok   ${label}: the view's enable-webrtc setting is on`)
    else {
      failures++
      console.error(`FAIL ${label}: the view did not report enable-webrtc on\n${run.stderr}`)
    }
  }
  if (run.report?.platform) console.log(`${label}: ${JSON.stringify(run.report.platform)}`)
  if (run.consoleErrors.length) {
    failures++
    console.error(`FAIL ${label}: console errors of the page:\n  ${run.consoleErrors.map((e) => `${e.message} (${e.where})`).join('\n  ')}`)
  }
}
process.exit(failures === 0 ? 0 : 1)
