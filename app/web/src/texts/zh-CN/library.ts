// Texts of the library screens.
export default {
  inspectorEmpty: {
    questionTitle: "未选中题目",
    questionHint: "在中间列表点选一题查看详情",
    inboxTitle: "未选中条目",
    inboxHint: "在左侧收件箱点选一条条目开始审核",
  },
};
