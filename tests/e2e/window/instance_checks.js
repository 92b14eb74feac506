// Page script of instance_test.mjs: says it is ready, then waits until another start of the
// program on the same data folder has brought this window forward. The first run then restarts
// the program (the exec of an update's restart), and the second run waits for it once more.
(async () => {
  const restarted = (await qv.invoke('qv_test_env', { name: 'QV_TEST_RESTARTED' })) === '1';
  const round = restarted ? 'after the restart' : 'first start';
  console.log(`QV_INSTANCE_READY ${restarted ? 2 : 1}`);
  await qv.step(`${round}: a second start brings this window forward`, async () => {
    const n = await qv.until('the window brought forward', async () => (await qv.invoke('qv_test_presented')) >= 1, 60000);
    qv.check(`${round}: a second start brings this window forward`, n);
  });
  await qv.done(restarted ? { round: 2 } : { round: 1, restart: true });
})();
